#pragma once
// Requests and answers on the protocol may carry provider keys, so whatever held them is
// overwritten with zeros before its memory is given back.
#include <string>

#include "common/json/json.h"

namespace quillon::zeroize {

// Overwrites with zero bytes every text value inside `v`, through array elements and object member
// values at any depth. Keys, numbers, booleans and null stay. A parsed value lets go of the
// document text it shares with its original (which stays its owner's to wipe).
void zeroize_json(json::Value& v);

// Overwrites the bytes of `s` with zeros and gives its storage back.
void zeroize_text(std::string& s);

}  // namespace quillon::zeroize
