/*
 * Zeroes secret text in place: zeroize_json walks a JSON value with an explicit stack of pointers
 * and wipes each string's bytes, while zeroize_text wipes one string and then frees its buffer.
 */
#include "common/zeroize/zeroize.h"

#include <string.h>

#include <vector>

namespace quillon::zeroize {

void zeroize_json(json::Value& v) {
  // Iterative: a document may be nested 10,000 levels deep.
  std::vector<json::Value*> todo{&v};
  while (!todo.empty()) {
    json::Value* cur = todo.back();
    todo.pop_back();
    switch (cur->type()) {
      case json::Type::String: {
        std::string& s = cur->MutableStr();
        // explicit_bzero is not removed as a dead store, unlike memset; the length stays, so a
        // wiped string reads as that many NUL bytes.
        explicit_bzero(s.data(), s.size());
        break;
      }
      case json::Type::Array:
        for (json::Value& item : cur->MutableItems()) todo.push_back(&item);
        break;
      case json::Type::Object:
        for (json::Member& m : cur->MutableMembers()) todo.push_back(&m.value);
        break;
      default:
        break;
    }
  }
}

void zeroize_text(std::string& s) {
  explicit_bzero(s.data(), s.size());
  std::string().swap(s);
}

}  // namespace quillon::zeroize
