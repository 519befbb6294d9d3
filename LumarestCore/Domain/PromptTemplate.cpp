/*
 * Implements the built-in prompt templates, the JSON round trip and the hash for PromptTemplate.
 * writeJson emits one object holding the id as text plus title, category and body, and readJson
 * reads back exactly those four keys, so a written template reads back equal to itself. The
 * std::hash specialization mixes the same four fields that the defaulted equality compares, so
 * equal templates always hash equal.
 */
#include "Domain/PromptTemplate.hpp"

#include "Domain/HashCombine.hpp"

namespace lumarest {

const std::vector<PromptTemplate>& PromptTemplate::defaults() {
    // A function-local static is built once, with thread-safe initialization. The ids come from
    // Uuid::random() at that first use, so they stay fixed for the process but are drawn again on
    // each new run.
    static const std::vector<PromptTemplate> templates{
        PromptTemplate(Uuid::random(), "Fix Build Error", "Debug",
                       "Inspect the latest compiler error, explain the root cause briefly, apply a minimal targeted "
                       "fix, and rerun the build to verify."),
        PromptTemplate(Uuid::random(), "Code Review & Edge Cases", "Review",
                       "Review the current diff for concurrency issues, memory leaks, error handling gaps, and edge "
                       "cases. List concrete issues before making edits."),
        PromptTemplate(Uuid::random(), "Write Unit Tests", "Testing",
                       "Add deterministic unit tests covering happy paths, error cases, and boundary conditions for "
                       "the recently modified files, then run the test suite."),
        PromptTemplate(Uuid::random(), "Summarize Progress", "Status",
                       "Summarize what you changed so far, which tests passed or failed, and what the next concrete "
                       "step is."),
    };
    return templates;
}

void PromptTemplate::writeJson(json::JsonWriter& writer) const {
    writer.beginObject();
    // The Uuid is stored in its text form, which readJson turns back into a Uuid through
    // requireUuid.
    writer.writeString("id", id_.toString());
    writer.writeString("title", title_);
    writer.writeString("category", category_);
    writer.writeString("body", body_);
    writer.endObject();
}

PromptTemplate PromptTemplate::readJson(const boost::json::object& object) {
    auto id = json::requireUuid(object, "id");
    auto title = json::requireString(object, "title");
    auto category = json::requireString(object, "category");
    auto body = json::requireString(object, "body");
    // The parsed strings are moved into the constructor rather than copied.
    return PromptTemplate(id, std::move(title), std::move(category), std::move(body));
}

} // namespace lumarest

std::size_t std::hash<lumarest::PromptTemplate>::operator()(const lumarest::PromptTemplate& prompt) const noexcept {
    // The seed starts at zero and hashCombine folds id, title, category and body in that order, so
    // changing any one field changes the input to the hash.
    std::size_t seed = 0;
    lumarest::detail::hashCombine(seed, prompt.id(), prompt.title(), prompt.category(), prompt.body());
    return seed;
}
