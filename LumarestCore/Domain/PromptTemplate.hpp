#pragma once

// A canned instruction for an AI coding agent, with a short title and a
// category. A value type identified by its id (fixed at creation); equality
// and hashing cover all four fields.

#include "Support/Json.hpp"
#include "Support/Uuid.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace lumarest {

class PromptTemplate {
public:
    PromptTemplate(Uuid id, std::string title, std::string category, std::string body)
        : id_(id), title_(std::move(title)), category_(std::move(category)), body_(std::move(body)) {}

    // The four built-in templates, made once per process on first use (any
    // thread); every later use sees the same values and ids.
    static const std::vector<PromptTemplate>& defaults();

    const Uuid& id() const { return id_; }
    const std::string& title() const { return title_; }
    const std::string& category() const { return category_; }
    const std::string& body() const { return body_; }

    void setTitle(std::string title) { title_ = std::move(title); }
    void setCategory(std::string category) { category_ = std::move(category); }
    void setBody(std::string body) { body_ = std::move(body); }

    void writeJson(json::JsonWriter& writer) const;
    // Every key is required.
    static PromptTemplate readJson(const boost::json::object& object);

    friend bool operator==(const PromptTemplate&, const PromptTemplate&) = default;

private:
    Uuid id_;
    std::string title_;
    std::string category_;
    std::string body_;
};

} // namespace lumarest

template <> struct std::hash<lumarest::PromptTemplate> {
    std::size_t operator()(const lumarest::PromptTemplate& prompt) const noexcept;
};
