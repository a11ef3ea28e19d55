/*
 * Turns payload text into JSON objects, copies string members out of them, and builds replies.
 * ForEachJsonPiece feeds each piece through ParseObject and lends the document to the callback,
 * which can read it with StringMember.
 */
#include "daemons/lorvane/json_pieces.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "daemons/lorvane/text_util.h"

namespace lorvane {

bool ParseObject(const std::string& text, rapidjson::Document* doc) {
    // Iterative: a deeply nested piece cannot exhaust the stack.
    doc->Parse<rapidjson::kParseIterativeFlag>(text.c_str());
    return !doc->HasParseError() && doc->IsObject();
}

bool StringMember(const rapidjson::Value& object, const char* name, std::string* value) {
    const auto it = object.FindMember(name);
    // On false the target keeps its earlier content, so callers can preset a default.
    if (it == object.MemberEnd() || !it->value.IsString()) return false;
    *value = it->value.GetString();
    stripNewlines(*value);
    return true;
}

bool ForEachJsonPiece(const std::string& payload, const std::function<bool(const rapidjson::Value&)>& each) {
    if (payload.find('#') == std::string::npos) return false;
    for (const std::string& piece : splitString(payload, "#")) {
        if (piece.empty()) continue;
        // The document dies with this pass, so the callback must copy what it wants to keep.
        rapidjson::Document doc;
        if (!ParseObject(piece, &doc)) continue;
        if (!each(doc)) break;
    }
    return true;
}

std::string JsonReply(const std::vector<std::pair<std::string, std::string>>& members) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    for (const auto& member : members) {
        writer.Key(member.first.c_str(), static_cast<rapidjson::SizeType>(member.first.size()));
        writer.String(member.second.c_str(), static_cast<rapidjson::SizeType>(member.second.size()));
    }
    writer.EndObject();
    return std::string("#") + buffer.GetString();
}

}  // namespace lorvane
