#include "common/app_error.hpp"

#include <cstring>
#include <fmt/format.h>

namespace vanto {

AppError::AppError(Kind kind, std::string text)
    : m_kind(kind)
    , m_text(kind == Kind::Crypto ? std::string("encryption failed") : std::move(text))
{
}

AppError AppError::io(std::error_code const& code)
{
    if (code.category() == std::system_category() || code.category() == std::generic_category())
        return io_from_errno(code.value());
    return AppError(Kind::Io, code.message());
}

AppError AppError::io_from_errno(int error_number)
{
    return AppError(Kind::Io, fmt::format("{} (os error {})", std::strerror(error_number), error_number));
}

char const* app_error_kind_name(AppError::Kind kind)
{
    switch (kind) {
    case AppError::Kind::Message: return "Message";
    case AppError::Kind::Io: return "Io";
    case AppError::Kind::Sql: return "Sql";
    case AppError::Kind::Json: return "Json";
    case AppError::Kind::Http: return "Http";
    case AppError::Kind::Crypto: return "Crypto";
    }
    return "Message";
}

std::string AppError::debug() const
{
    if (m_kind == Kind::Crypto)
        return "Crypto";
    return fmt::format("{}(\"{}\")", app_error_kind_name(m_kind), m_text);
}

}
