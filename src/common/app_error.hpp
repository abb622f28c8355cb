#pragma once

#include <concepts>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace vanto {

// The one error of the application's own operations. Its display text is what commands
// and HTTP routes hand back to pages, so it never carries a variant name or a prefix.
class AppError {
public:
    enum class Kind { Message, Io, Sql, Json, Http, Crypto };

    // Why an operation failed, for the few callers that branch on it. Set where the error is
    // made, so that no caller has to recognise a failure by its display text, which is
    // written for people and may change. Most errors carry Unspecified.
    enum class Reason {
        Unspecified,
        // A lock of the shared state is unusable because an earlier holder unwound.
        LockFailed,
        // An overlay package was built for a runtime this program does not offer.
        Incompatible,
        // The program is ending: its stop cut the work short.
        Stopped,
        // An HTTP request found no server: its host did not resolve or nobody accepted.
        Unreachable,
        // An HTTP request ran out of time.
        TimedOut,
        // Refused at once because enough of the same work is under way; trying again later
        // may succeed.
        Busy,
        // A write found no room: the disk is full, or a file reached the size limit the user
        // set. Trying the same write again does not help until room is made.
        NoRoom,
        // Held by another program: the data folder, which one program uses at a time.
        InUse,
        // The database file was removed or replaced while the program had it open: what is
        // written to it would not be found again, so nothing is written until a new start.
        FileMoved,
        // A newer copy of the same document is stored already; the older one is not written.
        Superseded,
        // What was sent is not what the operation takes; sending it again does not help.
        Malformed,
        // What was sent would make a stored document larger than a read of it opens.
        TooLarge,
        // The database ran out of memory: answered as any allocation that fails, busy.
        OutOfMemory,
        // What a change is for cannot be read, so that no change can be stored on it until it
        // is replaced whole; sending it again does not help.
        Unstorable,
    };

    static AppError message(std::string text) { return AppError(Kind::Message, std::move(text)); }
    static AppError message(std::string text, Reason reason)
    {
        return AppError(Kind::Message, std::move(text), reason);
    }
    static AppError io(std::string text) { return AppError(Kind::Io, std::move(text)); }
    static AppError io(std::error_code const& code);
    static AppError io_from_errno(int error_number);
    static AppError sql(std::string text) { return AppError(Kind::Sql, std::move(text)); }
    static AppError sql(std::string text, Reason reason) { return AppError(Kind::Sql, std::move(text), reason); }
    static AppError json(std::string text) { return AppError(Kind::Json, std::move(text)); }
    static AppError http(std::string text) { return AppError(Kind::Http, std::move(text)); }
    static AppError http(std::string text, Reason reason) { return AppError(Kind::Http, std::move(text), reason); }
    static AppError crypto() { return AppError(Kind::Crypto, {}); }

    Kind kind() const { return m_kind; }
    bool is(Kind kind) const { return m_kind == kind; }
    Reason reason() const { return m_reason; }
    bool is(Reason reason) const { return m_reason == reason; }

    // The display text: the message, the wrapped error's own text, or "encryption failed".
    std::string const& text() const { return m_text; }

    // Diagnostics only: the variant's name and its payload, e.g. Message("abc").
    std::string debug() const;

    bool operator==(AppError const&) const = default;

private:
    AppError(Kind kind, std::string text, Reason reason = Reason::Unspecified);

    Kind m_kind;
    std::string m_text;
    Reason m_reason;
};

// A value or its error: std::expected, but a class rather than an alias of it so that it can
// be [[nodiscard]]. A dropped result is a failure nobody saw, and with warnings as errors it
// does not build. A caller that means to ignore one says so with a (void) cast and a comment,
// or logs the error when the call wrote data.
// The subsystems' own result aliases are made from it as well.
template<class T, class E> class [[nodiscard]] Expected : public std::expected<T, E> {
public:
    using Base = std::expected<T, E>;
    using Base::Base;
    using Base::operator=;

    constexpr Expected() = default;
    constexpr Expected(Base const& other)
        : Base(other)
    {
    }
    constexpr Expected(Base&& other)
        : Base(std::move(other))
    {
    }

    // Equal when both hold equal values or both hold equal errors. Without it, std::expected's
    // comparison with a plain value would take the other result for that value, which does not
    // build, or recurses through the conversions of a value type that converts from anything
    // (Json). Both sides are deduced and must be exactly this type, so that a plain value or
    // error on either side is never converted to a result and compared as one: std::expected
    // compares those itself.
    template<class Left, class Right>
        requires std::same_as<Left, Expected> && std::same_as<Right, Expected>
    friend constexpr bool operator==(Left const& left, Right const& right)
    {
        return static_cast<Base const&>(left) == static_cast<Base const&>(right);
    }
};

// An operation's value or its error.
template<class T> using Result = Expected<T, AppError>;

inline std::unexpected<AppError> fail(AppError error) { return std::unexpected(std::move(error)); }
inline std::unexpected<AppError> fail_message(std::string text)
{
    return std::unexpected(AppError::message(std::move(text)));
}
inline std::unexpected<AppError> fail_message(std::string text, AppError::Reason reason)
{
    return std::unexpected(AppError::message(std::move(text), reason));
}

char const* app_error_kind_name(AppError::Kind kind);

// The system's text for an errno value ("No such file or directory"). Use it instead of
// strerror, whose buffer another thread may overwrite while the text is being copied.
std::string errno_text(int error_number);

// The type of a thrown value, demangled ("std::bad_alloc"), for a log line. An exception's
// own text may quote the input it choked on (a page's arguments, a reply from the network,
// a key), so it stays out of logs and replies.
std::string thrown_type_name(std::exception_ptr const& error);

// For a call that writes data and whose caller goes on whatever happens (a flush at exit, a
// cache entry, a bookkeeping record): its failure is logged as "<action> failed: <text>"
// instead of being dropped. `log` takes the line as a std::string.
template<class T, class Log> void log_if_failed(Result<T> const& result, std::string_view action, Log&& log)
{
    if (!result)
        std::forward<Log>(log)(std::string(action) + " failed: " + result.error().text());
}

}

// Early return for Result values: evaluates to the value, or returns the error from the
// enclosing function. GNU statement expressions; __extension__ keeps -Wpedantic quiet.
#define TRY(expression)                                                                                                \
    __extension__({                                                                                                    \
        auto&& try_result_ = (expression);                                                                             \
        if (!try_result_) [[unlikely]]                                                                                 \
            return std::unexpected(std::move(try_result_).error());                                                    \
        std::move(try_result_).value();                                                                                \
    })
