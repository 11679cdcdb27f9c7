// Errors as values: an optional error text, none meaning success.
#pragma once
#include <optional>
#include <string>
#include <utility>

struct Error {
  std::string text;
  const std::string& Text() const { return text; }
};
using Err = std::optional<Error>;

inline Err MakeErr(std::string text) { return Error{std::move(text)}; }
inline std::string ErrText(const Err& e) { return e ? e->text : std::string(); }
