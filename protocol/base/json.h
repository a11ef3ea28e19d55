#pragma once
// One parsed JSON document whose root is always an object, with typed
// accessors that fall back to the caller's default instead of failing.
//
// A value that is not an object has no members, one that is not an array
// has no elements: texts from files and peers may hold either, so no
// operation here trusts the kind of the value it is handed.
#include <cstdint>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>

namespace VXP {

typedef rapidjson::GenericValue<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>> JsonValue;

// The process's shared null value; getValue and valueAt hand it out for
// anything missing. Compare against it, never change it (the mutators below
// ignore it when it is passed back in).
extern const JsonValue& kNullValue;

class Json {
public:
    Json();
    virtual ~Json();

    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;

    static const JsonValue& NullValue();

    // 0 on success; -998 for a null, empty, malformed, non-object or too
    // deeply nested text, or one with a number beyond the double range (a
    // null or empty text leaves the document alone, any other failure leaves
    // an empty root). An integer text that fits 64 bits reads exactly, any
    // other number as its correctly rounded double.
    virtual int parse(const char* text);
    // Compact text of the document; valid until the next call or destruction.
    virtual const char* stringify();

    virtual bool hasMember(const char* key) const;
    virtual bool hasMember(const JsonValue& value, const char* key) const;
    virtual JsonValue& getValue(const char* key);
    virtual JsonValue& getValue(JsonValue& value, const char* key);

    virtual bool isNullValue(const JsonValue& value) const;
    virtual bool isBoolValue(const JsonValue& value) const;
    virtual bool isNumberValue(const JsonValue& value) const;
    virtual bool isIntValue(const JsonValue& value) const;
    virtual bool isUintValue(const JsonValue& value) const;
    virtual bool isInt64Value(const JsonValue& value) const;
    virtual bool isUint64Value(const JsonValue& value) const;
    virtual bool isFloatValue(const JsonValue& value) const;
    virtual bool isDoubleValue(const JsonValue& value) const;
    virtual bool isStringValue(const JsonValue& value) const;
    virtual bool isArrayValue(const JsonValue& value) const;
    virtual bool isObjectValue(const JsonValue& value) const;

    virtual bool getBoolValue(const char* key, bool def) const;
    virtual bool getBoolValue(const JsonValue& value, const char* key, bool def) const;
    virtual int32_t getIntValue(const char* key, int32_t def) const;
    virtual int32_t getIntValue(const JsonValue& value, const char* key, int32_t def) const;
    virtual uint32_t getUintValue(const char* key, uint32_t def) const;
    virtual uint32_t getUintValue(const JsonValue& value, const char* key, uint32_t def) const;
    virtual int64_t getInt64Value(const char* key, int64_t def) const;
    virtual int64_t getInt64Value(const JsonValue& value, const char* key, int64_t def) const;
    virtual uint64_t getUint64Value(const char* key, uint64_t def) const;
    virtual uint64_t getUint64Value(const JsonValue& value, const char* key, uint64_t def) const;
    virtual float getFloatValue(const char* key, float def) const;
    virtual float getFloatValue(const JsonValue& value, const char* key, float def) const;
    virtual double getDoubleValue(const char* key, double def) const;
    virtual double getDoubleValue(const JsonValue& value, const char* key, double def) const;
    virtual const char* getStringValue(const char* key, const char* def) const;
    virtual const char* getStringValue(const JsonValue& value, const char* key, const char* def) const;

    virtual void setValue(const char* key, bool v);
    virtual void setValue(const char* key, int32_t v);
    virtual void setValue(const char* key, uint32_t v);
    virtual void setValue(const char* key, int64_t v);
    virtual void setValue(const char* key, uint64_t v);
    virtual void setValue(const char* key, float v);
    virtual void setValue(const char* key, double v);
    virtual void setValue(const char* key, const char* v);
    virtual JsonValue& setObjectValue(const char* key);
    virtual JsonValue& setArrayValue(const char* key);

    virtual void setValue(JsonValue& value, const char* key, bool v);
    virtual void setValue(JsonValue& value, const char* key, int32_t v);
    virtual void setValue(JsonValue& value, const char* key, uint32_t v);
    virtual void setValue(JsonValue& value, const char* key, int64_t v);
    virtual void setValue(JsonValue& value, const char* key, uint64_t v);
    virtual void setValue(JsonValue& value, const char* key, float v);
    virtual void setValue(JsonValue& value, const char* key, double v);
    virtual void setValue(JsonValue& value, const char* key, const char* v);
    virtual JsonValue& setObjectValue(JsonValue& value, const char* key);
    virtual JsonValue& setArrayValue(JsonValue& value, const char* key);

    virtual void addValue(JsonValue& value, bool v);
    virtual void addValue(JsonValue& value, int32_t v);
    virtual void addValue(JsonValue& value, uint32_t v);
    virtual void addValue(JsonValue& value, int64_t v);
    virtual void addValue(JsonValue& value, uint64_t v);
    virtual void addValue(JsonValue& value, float v);
    virtual void addValue(JsonValue& value, double v);
    virtual void addValue(JsonValue& value, const char* v);
    virtual JsonValue& addObjectValue(JsonValue& value);
    virtual JsonValue& addArrayValue(JsonValue& value);

    // Removing a member moves the object's last member into its place.
    virtual void remove(const char* key);
    virtual void remove(JsonValue& value, const char* key);
    virtual void removeAll();
    virtual void removeAll(JsonValue& value);

    virtual int arraySize(const JsonValue& value) const;
    // kNullValue when value is not an array or i is out of range.
    virtual JsonValue& valueAt(JsonValue& value, int i);

    virtual void updateValue(JsonValue& value, bool v);
    virtual void updateValue(JsonValue& value, int32_t v);
    virtual void updateValue(JsonValue& value, uint32_t v);
    virtual void updateValue(JsonValue& value, int64_t v);
    virtual void updateValue(JsonValue& value, uint64_t v);
    virtual void updateValue(JsonValue& value, float v);
    virtual void updateValue(JsonValue& value, double v);
    virtual void updateValue(JsonValue& value, const char* v);
    virtual JsonValue& updateObjectValue(JsonValue& value);
    virtual JsonValue& updateArrayValue(JsonValue& value);

    virtual void removeAt(JsonValue& value, int i);
    virtual void clear(JsonValue& value);

    // Deepest nesting of objects and arrays that parse accepts (root = 1).
    static constexpr int kMaxDepth = 64;

private:
    template <typename T>
    void store(JsonValue& target, T v);
    template <typename T>
    void setMember(JsonValue& object, const char* key, T v);
    template <typename T>
    void append(JsonValue& array, T v);
    template <typename T>
    void update(JsonValue& value, T v);
    JsonValue& setContainer(JsonValue& object, const char* key, rapidjson::Type type);
    JsonValue& appendContainer(JsonValue& array, rapidjson::Type type);
    JsonValue& scratch();

    rapidjson::Document doc_;
    rapidjson::StringBuffer out_;
    // Handed out by the container-returning mutators when there is nothing to
    // add to, so callers may fill it without touching kNullValue.
    JsonValue scratch_;
};

}  // namespace VXP
