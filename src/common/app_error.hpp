#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace vanto {

// The one error of the application's own operations. Its display text is what commands
// and HTTP routes hand back to pages, so it never carries a variant name or a prefix.
class AppError {
public:
    enum class Kind { Message, Io, Sql, Json, Http, Crypto };

    static AppError message(std::string text) { return AppError(Kind::Message, std::move(text)); }
    static AppError io(std::string text) { return AppError(Kind::Io, std::move(text)); }
    static AppError io(std::error_code const& code);
    static AppError io_from_errno(int error_number);
    static AppError sql(std::string text) { return AppError(Kind::Sql, std::move(text)); }
    static AppError json(std::string text) { return AppError(Kind::Json, std::move(text)); }
    static AppError http(std::string text) { return AppError(Kind::Http, std::move(text)); }
    static AppError crypto() { return AppError(Kind::Crypto, {}); }

    Kind kind() const { return m_kind; }
    bool is(Kind kind) const { return m_kind == kind; }

    // The display text: the message, the wrapped error's own text, or "encryption failed".
    std::string const& text() const { return m_text; }

    // Diagnostics only: the variant's name and its payload, e.g. Message("abc").
    std::string debug() const;

    bool operator==(AppError const&) const = default;

private:
    AppError(Kind kind, std::string text);

    Kind m_kind;
    std::string m_text;
};

template<class T>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(AppError error) { return std::unexpected(std::move(error)); }
inline std::unexpected<AppError> fail_message(std::string text) { return std::unexpected(AppError::message(std::move(text))); }

char const* app_error_kind_name(AppError::Kind kind);

}

// Early return for Result values: evaluates to the value, or returns the error from the
// enclosing function. GNU statement expressions; __extension__ keeps -Wpedantic quiet.
#define TRY(expression)                                              \
    __extension__({                                                  \
        auto&& try_result_ = (expression);                           \
        if (!try_result_) [[unlikely]]                               \
            return std::unexpected(std::move(try_result_).error());  \
        std::move(try_result_).value();                              \
    })
