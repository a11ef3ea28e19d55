// Identity queries: firmware version and model, Wi-Fi MAC address, processor
// serial number, bridge firmware version, protocol version, and storing the
// serial number.
#include <syslog.h>

#include "common/command_runner.h"
#include "common/device_path.h"
#include "common/syslog.h"
#include "daemons/lorvane/data_handler.h"
#include "daemons/lorvane/json_pieces.h"
#include "daemons/lorvane/text_util.h"

namespace {

// The text after the first "=" of the first /etc/version line holding key.
bool VersionFileValue(const char* key, std::string* value) {
    std::string text;
    if (!lorvane::ReadFile(kivo::DevicePath("/etc/version"), &text)) return false;
    for (const std::string& line : lorvane::Lines(text)) {
        // The key may stand anywhere in the line, and the first line holding it decides: if
        // nothing follows its "=", the query fails even when a later line has a value. Only the
        // first "=" splits, so "RK_MODEL=a=b" gives "a=b".
        if (line.find(key) == std::string::npos) continue;
        *value = line.substr(line.find('=') + 1);
        return !value->empty();
    }
    return false;
}

// The first fgets piece of a kernel attribute (what cat would print), or
// empty when it cannot be read.
std::string FirstPiece(const char* path, size_t max) {
    std::string text;
    lorvane::ReadFile(kivo::DevicePath(path), &text);
    const std::vector<std::string> pieces = lorvane::FgetsPieces(text, max);
    return pieces.empty() ? std::string() : pieces[0];
}

}  // namespace

namespace {

// 1801 and 1901: one /etc/version line as a one-member reply.
bool VersionQuery(const char* key, const char* member, const char* logPrefix, std::string& reply) {
    std::string value;
    // On failure the reply stays untouched and the host gets a bare 1803 or 1903.
    if (!VersionFileValue(key, &value)) return false;
    reply += lorvane::JsonReply({{member, value}});
    kivo::Syslog(LOG_NOTICE, "%s%s\n", logPrefix, reply.c_str());
    return true;
}

}  // namespace

bool DataHandler::getFirmwareVersion(std::string& reply) {
    // The "=" in the key keeps longer names that merely begin with RK_VERSION from matching; the
    // JSON member goes without it.
    return VersionQuery("RK_VERSION=", "RK_VERSION", "FIND VERSIONx: ", reply);
}

bool DataHandler::getModel(std::string& reply) { return VersionQuery("RK_MODEL=", "RK_MODEL", "FIND Model: ", reply); }

// Succeeds in every case: when the attribute cannot be read, the host still gets 2002, with an
// empty MAC_ADDR.
bool DataHandler::getMacAddress(std::string& reply) {
    const std::string value = FirstPiece("/sys/class/net/wlan0/address", 17);
    if (!value.empty()) kivo::Syslog(LOG_NOTICE, "fget:: %s\n", value.c_str());
    reply += lorvane::JsonReply({{"MAC_ADDR", value}});
    kivo::Syslog(LOG_NOTICE, "MAC: %s\n", reply.c_str());
    return true;
}

bool DataHandler::getSerialNumber(std::string& reply) {
    // What "cat /proc/cpuinfo | grep Serial | awk '{print $3}'" prints.
    std::string text;
    lorvane::ReadFile(kivo::DevicePath("/proc/cpuinfo"), &text);
    std::string output;
    for (const std::string& line : lorvane::Lines(text)) {
        // A line "Serial : 12ab" splits into "Serial", ":" and "12ab", so the number is the third
        // field.
        if (line.find("Serial") == std::string::npos) continue;
        std::vector<std::string> fields;
        size_t at = 0;
        while ((at = line.find_first_not_of(" \t", at)) != std::string::npos) {
            const size_t end = line.find_first_of(" \t", at);
            fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
            // At the end of the line this is npos, from which the next search finds nothing, and
            // the loop ends.
            at = end;
        }
        // A line with fewer than three fields still adds an empty line, as awk would print one.
        output += (fields.size() >= 3 ? fields[2] : std::string()) + "\n";
    }
    std::string value;
    for (const std::string& piece : lorvane::FgetsPieces(output, 31)) {
        kivo::Syslog(LOG_NOTICE, "KivoSn:: %s\n", piece.c_str());
        // Each piece replaces the one before, so the last one is reported. A piece without a
        // newline is kept whole, since substr accepts npos as a length. With no Serial line the
        // value stays empty and the query still succeeds.
        value = piece.substr(0, piece.find('\n'));
    }
    reply += lorvane::JsonReply({{"SerialNum", value}});
    kivo::Syslog(LOG_NOTICE, "SerialNum: %s\n", reply.c_str());
    return true;
}

// Like the MAC query, this succeeds even when the chip's attribute cannot be read; LT7911_VER is
// then empty.
bool DataHandler::getBridgeVersion(std::string& reply) {
    const std::string value = FirstPiece("/sys/bus/i2c/devices/2-002b/fw_version", 11);
    kivo::Syslog(LOG_NOTICE, "lt7911VER:: %s\n", value.c_str());
    reply += lorvane::JsonReply({{"LT7911_VER", value}});
    kivo::Syslog(LOG_NOTICE, "LT79VER: %s\n", reply.c_str());
    return true;
}

bool DataHandler::getProtocolVersion(std::string& reply) {
    reply = lorvane::JsonReply({{"UARTCMD_VER", kProtocolVersion}});
    kivo::Syslog(LOG_NOTICE, "KIVO UART command version: %s\n", reply.c_str());
    return true;
}

bool DataHandler::setSerNum(const std::string& payload) {
    std::string serial;
    const bool pieces = lorvane::ForEachJsonPiece(payload, [&](const rapidjson::Value& piece) {
        if (lorvane::StringMember(piece, "SerialNum", &serial)) {
            kivo::Syslog(LOG_NOTICE, "%s - Get SerialNum %s\n", "setSerNum", serial.c_str());
        }
        return true;
    });
    // An empty or absent SerialNum stops here, before the tool runs, so it cannot replace the
    // stored number with nothing.
    if (!pieces || serial.empty()) return false;
    // The serial is one argument of its own and no shell splits it, so spaces or quotes in it
    // reach the tool unchanged. The joined text below is only for the log.
    const std::vector<std::string> argv = {"vendor_storage", "-w", "VENDOR_SN_ID", "-t", "string", "-i", serial};
    kivo::Syslog(LOG_NOTICE, "%s - run %s\n", "setSerNum",
                 ("vendor_storage -w VENDOR_SN_ID -t string -i " + serial).c_str());
    // The tool's exit status decides the answer: 0 leads to 2112, anything else to 2113.
    return lorvane::Run(argv) == 0;
}

// The getter is an argument of answer, so it has finished filling r.reply before answer's body
// reads it. The request is passed by reference, which is what makes the new text visible there.
void DataHandler::onFirmwareVersion(Request& r) { answer(r, getFirmwareVersion(r.reply), true); }
void DataHandler::onModel(Request& r) { answer(r, getModel(r.reply), true); }
void DataHandler::onMacAddress(Request& r) { answer(r, getMacAddress(r.reply), true); }
void DataHandler::onSerialNumber(Request& r) { answer(r, getSerialNumber(r.reply), true); }
void DataHandler::onBridgeVersion(Request& r) { answer(r, getBridgeVersion(r.reply), true); }
void DataHandler::onProtocolVersion(Request& r) { answer(r, getProtocolVersion(r.reply), true); }
// Answers with a bare code, as storing yields no data to return.
void DataHandler::onStoreSerialNumber(Request& r) { answer(r, setSerNum(r.payload), false); }
