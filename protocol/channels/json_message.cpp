#include "protocol/channels/json_message.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace VXP {

JsonMessage::JsonMessage()
    : mJson(nullptr),
      mUserData(nullptr),
      mType(kTypeNone),
      mId(kNoId),
      mMethod(nullptr),
      mErrorCode(0),
      mErrorMessage(nullptr),
      mBinaryData(nullptr),
      mBinaryDataSize(0) {}

JsonMessage::~JsonMessage() { release(); }

void JsonMessage::setUserData(void* data) { mUserData = data; }
void* JsonMessage::getUserData() const { return mUserData; }

void JsonMessage::setBinaryData(const u8* data, int size) {
    mBinaryData = data;
    mBinaryDataSize = data != nullptr && size > 0 ? size : 0;
}
const u8* JsonMessage::getBinaryData() const { return mBinaryData; }
int JsonMessage::getBinaryDataSize() const { return mBinaryDataSize; }

uint32_t JsonMessage::getType() const { return mType; }
const char* JsonMessage::getMethod() const { return mMethod; }
uint32_t JsonMessage::getId() const { return mId; }
int32_t JsonMessage::getErrorCode() const { return mErrorCode; }
const char* JsonMessage::getErrorMessage() const { return mErrorMessage; }

void JsonMessage::release() {
    delete mJson;
    mJson = nullptr;
    mType = kTypeNone;
    mId = kNoId;
    mMethod = nullptr;
    mErrorCode = 0;
    mErrorMessage = nullptr;
}

int JsonMessage::invalid(int code, const char* text) {
    std::fprintf(stderr, "[E] JsonMessage: It is an invalid JSON string! (%d)\nJSON=%s\n", code, text);
    release();
    return code;
}

int JsonMessage::parse(const char* text) {
    // A failed parse must not leave the previous message looking current.
    release();
    if (text == nullptr || text[0] == '\0' || text[1] == '\0') return eErrorCodeInvalid;

    mJson = new (std::nothrow) Json();
    if (mJson == nullptr) return eErrorCodeNoMem;
    const int rc = mJson->parse(text);
    if (rc != eErrorCodeSuccess) return invalid(rc, text);

    Json& json = *mJson;
    if (json.hasMember(kJsonMethod)) {
        const JsonValue& method = json.getValue(kJsonMethod);
        // An embedded NUL would let "LogIn\u0000..." pass as "LogIn".
        if (!method.IsString() || std::strlen(method.GetString()) != method.GetStringLength())
            return invalid(eErrorCodeInvalid, text);
        mMethod = method.GetString();
        if (!json.hasMember(kJsonId)) {
            mType = kTypeNotification;
            return eErrorCodeSuccess;
        }
        const int32_t id = json.getIntValue(kJsonId, -1);
        if (id == -1) return invalid(eErrorCodeInvalid, text);
        mId = static_cast<uint32_t>(id);
        mType = kTypeRequest;
        return eErrorCodeSuccess;
    }

    if (!json.hasMember(kJsonId)) return invalid(eErrorCodeInvalid, text);
    mId = static_cast<uint32_t>(json.getIntValue(kJsonId, -1));
    if (json.hasMember(kJsonResult)) {
        mType = kTypeResponse;
        return eErrorCodeSuccess;
    }
    if (!json.hasMember(kJsonError)) return invalid(eErrorCodeInvalid, text);

    JsonValue& error = json.getValue(kJsonError);
    if (json.isIntValue(error)) {
        mErrorCode = error.GetInt();
    } else if (json.isObjectValue(error)) {
        const JsonValue& code = json.getValue(error, kJsonCode);
        if (!json.isIntValue(code)) return invalid(eErrorCodeInvalid, text);
        mErrorCode = code.GetInt();
        if (json.hasMember(error, kJsonMessage)) {
            const JsonValue& message = json.getValue(error, kJsonMessage);
            if (!json.isStringValue(message)) return invalid(eErrorCodeInvalid, text);
            mErrorMessage = message.GetString();
        }
    } else {
        return invalid(eErrorCodeInvalid, text);
    }
    mType = kTypeError;
    return eErrorCodeSuccess;
}

Json* JsonMessage::begin(uint32_t type) {
    release();
    mJson = new (std::nothrow) Json();
    if (mJson != nullptr) mType = type;
    return mJson;
}

void JsonMessage::setMethodMember(const char* method) {
    mJson->setValue(kJsonMethod, method);
    mMethod = mJson->getStringValue(kJsonMethod, nullptr);
}

int JsonMessage::createRequest(const char* method, int32_t id) {
    if (method == nullptr) return eErrorCodeInvalid;
    if (begin(kTypeRequest) == nullptr) return eErrorCodeNoMem;
    setMethodMember(method);
    mJson->setValue(kJsonId, id);
    mId = static_cast<uint32_t>(id);
    return eErrorCodeSuccess;
}

int JsonMessage::createRequest(const char* method, int32_t id, int32_t params) {
    const int rc = createRequest(method, id);
    if (rc == eErrorCodeSuccess) mJson->setValue(kJsonParams, params);
    return rc;
}

int JsonMessage::createRequest(const char* method, int32_t id, const char* params) {
    const int rc = createRequest(method, id);
    if (rc == eErrorCodeSuccess) mJson->setValue(kJsonParams, params);
    return rc;
}

int JsonMessage::createResponse(int32_t id, int32_t result) {
    if (begin(kTypeResponse) == nullptr) return eErrorCodeNoMem;
    mJson->setValue(kJsonId, id);
    mJson->setValue(kJsonResult, result);
    mId = static_cast<uint32_t>(id);
    return eErrorCodeSuccess;
}

int JsonMessage::createResponse(int32_t id, const char* result) {
    if (begin(kTypeResponse) == nullptr) return eErrorCodeNoMem;
    mJson->setValue(kJsonId, id);
    mJson->setValue(kJsonResult, result);
    mId = static_cast<uint32_t>(id);
    return eErrorCodeSuccess;
}

int JsonMessage::createErrorResponse(int32_t id, int32_t code, const char* message) {
    if (begin(kTypeError) == nullptr) return eErrorCodeNoMem;
    mJson->setValue(kJsonId, id);
    if (message != nullptr && message[0] != '\0') {
        JsonValue& error = mJson->setObjectValue(kJsonError);
        mJson->setValue(error, kJsonCode, code);
        mJson->setValue(error, kJsonMessage, message);
        mErrorMessage = mJson->getStringValue(error, kJsonMessage, nullptr);
    } else {
        mJson->setValue(kJsonError, code);
    }
    mId = static_cast<uint32_t>(id);
    mErrorCode = code;
    return eErrorCodeSuccess;
}

int JsonMessage::createNotification(const char* method) {
    if (method == nullptr) return eErrorCodeInvalid;
    if (begin(kTypeNotification) == nullptr) return eErrorCodeNoMem;
    setMethodMember(method);
    return eErrorCodeSuccess;
}

int JsonMessage::createNotification(const char* method, int32_t params) {
    const int rc = createNotification(method);
    if (rc == eErrorCodeSuccess) mJson->setValue(kJsonParams, params);
    return rc;
}

int JsonMessage::createNotification(const char* method, const char* params) {
    const int rc = createNotification(method);
    if (rc == eErrorCodeSuccess) mJson->setValue(kJsonParams, params);
    return rc;
}

Json* JsonMessage::getRoot() { return mJson; }

JsonValue& JsonMessage::member(const char* key) {
    // The shared null value is guarded by Json's mutators, so handing it out
    // mutable is what Json::getValue itself does for a missing member.
    if (mJson == nullptr) return const_cast<JsonValue&>(kNullValue);
    return mJson->getValue(key);
}

JsonValue& JsonMessage::getParams() { return member(kJsonParams); }
JsonValue& JsonMessage::getResult() { return member(kJsonResult); }

const char* JsonMessage::stringify() { return mJson == nullptr ? nullptr : mJson->stringify(); }

}  // namespace VXP
