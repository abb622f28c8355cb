#pragma once

#include <string>
#include <string_view>

namespace vanto::webcast {

// Levelled diagnostic events with the target of the module that emits them. Who records
// them, if anyone, is the caller's choice: pass a sink, or none to drop them.
enum class DiagnosticLevel { Trace, Debug, Info, Warning, Error };

struct Diagnostic {
    DiagnosticLevel level;
    std::string_view target;
    std::string message;
};

class DiagnosticSink {
public:
    virtual ~DiagnosticSink() = default;
    // Lets an emitter skip building texts that nobody wants.
    virtual bool enabled(DiagnosticLevel) const { return true; }
    virtual void emit(Diagnostic const& diagnostic) = 0;
};

char const* diagnostic_level_name(DiagnosticLevel level);

// Peer text made safe for a diagnostic line: control characters (C0, DEL, C1), backslashes
// and bytes that are not UTF-8 are written as escapes, so a hostile name cannot forge lines.
std::string escape_for_diagnostic(std::string_view text);

}
