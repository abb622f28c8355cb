// A clang-tidy 16 module with one check, vanto-own-code-only, that the gate loads beside the
// root .clang-tidy's checks. clang-tidy runs every check's matchers over the whole translation
// unit, the C++ library, Asio, Beast, nlohmann/json and GTK included, and only then drops what
// it finds outside the file and the headers the header filter names: measured here, two thirds
// of the gate's time went to code whose findings are never shown. This check narrows the
// walk to the top-level declarations the findings can come from, those written in the main
// file or in a header the filter names, as clangd does for its own analysis. Everything within
// them is still visited: our templates' instantiations, our classes' implicit members, calls
// into a library's functions (whose bodies bugprone-exception-escape still follows itself).

#include <clang-tidy/ClangTidyCheck.h>
#include <clang-tidy/ClangTidyModule.h>
#include <clang-tidy/ClangTidyModuleRegistry.h>
#include <clang/AST/ASTContext.h>
#include <clang/ASTMatchers/ASTMatchFinder.h>
#include <llvm/Support/Regex.h>
#include <optional>
#include <vector>

namespace {

using clang::ast_matchers::MatchFinder;

class OwnCodeOnlyCheck : public clang::tidy::ClangTidyCheck {
public:
    OwnCodeOnlyCheck(llvm::StringRef name, clang::tidy::ClangTidyContext* context)
        : ClangTidyCheck(name, context)
        , m_system_headers(context->getOptions().SystemHeaders.value_or(false))
    {
        // clang-tidy reads an empty filter as "no header", which an empty Regex would not.
        auto const& filter = context->getOptions().HeaderFilterRegex;
        if (filter && !filter->empty())
            m_header_filter.emplace(*filter);
    }

    // The unit's own node is matched before anything beneath it is walked, so the scope set
    // here is the one the walk of its children (and the parent map) then uses.
    void registerMatchers(MatchFinder* finder) override
    {
        finder->addMatcher(clang::ast_matchers::translationUnitDecl().bind("unit"), this);
    }

    void check(MatchFinder::MatchResult const& result) override
    {
        auto const* unit = result.Nodes.getNodeAs<clang::TranslationUnitDecl>("unit");
        auto const& sources = result.Context->getSourceManager();
        std::vector<clang::Decl*> scope;
        for (clang::Decl* declaration : unit->decls()) {
            if (is_reported(sources, sources.getExpansionLoc(declaration->getLocation())))
                scope.push_back(declaration);
        }
        result.Context->setTraversalScope(scope);
    }

private:
    // The same rule clang-tidy applies to a finding before it shows it.
    bool is_reported(clang::SourceManager const& sources, clang::SourceLocation location) const
    {
        if (location.isInvalid())
            return false;
        clang::FileID const file = sources.getFileID(location);
        if (file == sources.getMainFileID())
            return true;
        if (!m_system_headers && sources.isInSystemHeader(location))
            return false;
        auto const* entry = sources.getFileEntryForID(file);
        return entry && m_header_filter && m_header_filter->match(entry->getName());
    }

    bool m_system_headers;
    std::optional<llvm::Regex> m_header_filter;
};

class OwnCodeOnlyModule : public clang::tidy::ClangTidyModule {
public:
    void addCheckFactories(clang::tidy::ClangTidyCheckFactories& factories) override
    {
        factories.registerCheck<OwnCodeOnlyCheck>("vanto-own-code-only");
    }
};

}

// Registered when clang-tidy loads this library (-load).
static clang::tidy::ClangTidyModuleRegistry::Add<OwnCodeOnlyModule> const own_code_only_module(
    "vanto-own-code-only-module", "Walks only the declarations whose findings are shown.");
