/*
 * Makes the application's errors and the texts that describe them. A system error code ends up in
 * io_from_errno like a bare errno value, so both read alike. An exception is described by its
 * type, found by throwing it again and demangling the type's name.
 */
#include "common/app_error.hpp"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <fmt/format.h>
#include <memory>
#include <typeinfo>

namespace vanto {

// A Crypto error drops the text it is given, so no detail of the failure gets out through text().
AppError::AppError(Kind kind, std::string text, Reason reason)
    : m_kind(kind)
    , m_text(kind == Kind::Crypto ? std::string("encryption failed") : std::move(text))
    , m_reason(reason)
{
}

AppError AppError::io(std::error_code const& code)
{
    // Both categories use errno numbers here: 2 gives "No such file or directory (os error 2)".
    // Another category's numbers mean something else, so only its message is kept.
    if (code.category() == std::system_category() || code.category() == std::generic_category())
        return io_from_errno(code.value());
    return AppError(Kind::Io, code.message());
}

AppError AppError::io_from_errno(int error_number)
{
    return AppError(Kind::Io, fmt::format("{} (os error {})", errno_text(error_number), error_number));
}

std::string errno_text(int error_number)
{
    // glibc's strerror_r writes the text of an unknown number into our buffer and returns a
    // static string for a known one; either way the result is the pointer it returns.
    char buffer[256];
    return ::strerror_r(error_number, buffer, sizeof buffer);
}

char const* app_error_kind_name(AppError::Kind kind)
{
    switch (kind) {
    case AppError::Kind::Message:
        return "Message";
    case AppError::Kind::Io:
        return "Io";
    case AppError::Kind::Sql:
        return "Sql";
    case AppError::Kind::Json:
        return "Json";
    case AppError::Kind::Http:
        return "Http";
    case AppError::Kind::Crypto:
        return "Crypto";
    }
    return "Message";
}

std::string AppError::debug() const
{
    if (m_kind == Kind::Crypto)
        return "Crypto";
    return fmt::format("{}(\"{}\")", app_error_kind_name(m_kind), m_text);
}

namespace {

std::string demangled(char const* name)
{
    int status = 0;
    // The demangler allocates its result with malloc, so free has to release it.
    std::unique_ptr<char, decltype(&std::free)> readable(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    if (status == 0 && readable)
        return readable.get();
    return name;
}

}

std::string thrown_type_name(std::exception_ptr const& error)
{
    if (!error)
        return "no exception";
    try {
        std::rethrow_exception(error);
    } catch (std::exception const& thrown) {
        // typeid gives the class of the object behind the reference, so a std::bad_alloc is not
        // reported as std::exception.
        return demangled(typeid(thrown).name());
    } catch (...) {
        if (auto const* type = abi::__cxa_current_exception_type())
            return demangled(type->name());
        return "an unknown exception";
    }
}

}
