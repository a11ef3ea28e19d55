#pragma once
// The JSON rules the command handlers share (RapidJSON): a payload carries
// "#"-separated pieces, each parsed on its own; only string members count,
// their line feeds removed; replies are "#" and one compact object.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

namespace lorvane {

// Parses text as one JSON document; true when its root is an object.
bool ParseObject(const std::string& text, rapidjson::Document* doc);
// The member's value when it exists and is a string (cut at a zero
// character, line feeds removed).
bool StringMember(const rapidjson::Value& object, const char* name, std::string* value);
// Calls each(object) for every non-empty "#" piece of payload that parses as
// an object, in order, until each returns false. False when payload holds
// no "#".
bool ForEachJsonPiece(const std::string& payload, const std::function<bool(const rapidjson::Value&)>& each);
// "#" and the compact object of the members, in the order given.
std::string JsonReply(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace lorvane
