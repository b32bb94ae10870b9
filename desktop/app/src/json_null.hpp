#pragma once
// The page's JSON writes an absent value as null.

#include <optional>

#include "swl_sync/json.hpp"

namespace stridewell_app {

template <class T>
swl_sync::json::Ordered or_null(const std::optional<T>& value) {
  return value ? swl_sync::json::Ordered(*value) : swl_sync::json::Ordered(nullptr);
}

}  // namespace stridewell_app
