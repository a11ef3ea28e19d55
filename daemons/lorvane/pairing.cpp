// Pairing: the writer (1101), the reader (3201, start-up), the auto-present
// updater (3301), and the older text protocol.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "common/dbus_contract.h"
#include "common/device_path.h"
#include "common/syslog.h"
#include "daemons/lorvane/data_handler.h"
#include "daemons/lorvane/json_pieces.h"
#include "daemons/lorvane/pair_file.h"
#include "daemons/lorvane/text_util.h"

namespace lorvane {

// Indexed by PairKey, so the enum and this list must change together. Position 3 has to stay
// WIFIPWD, because ParsePairFile treats kPwd differently from the rest.
const char* const kPairKeys[kPairKeyCount] = {"WIFISSID",   "WIFISEC",         "KEYMGMT", "WIFIPWD",
                                              "TARGETADDR", "AUTO_PRESENTING", "WIFIFREQ"};

PairData ParsePairFile(const std::string& text) {
    PairData data;
    for (const std::string& line : Lines(text)) {
        for (int k = 0; k < kPairKeyCount; ++k) {
            // The "=" belongs to the match, so a line like WIFISECX="1" is not taken for WIFISEC.
            const std::string prefix = std::string(kPairKeys[k]) + "=";
            if (line.compare(0, prefix.size(), prefix) != 0) continue;
            std::string value = line.substr(prefix.size());
            // Quotes are removed only as a pair: "abc" gives abc and "" gives an empty value. The
            // size check keeps a lone quote from counting as both its own start and end.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            // The password keeps its own encoding, which its consumer undoes.
            data.values[k] = k == kPwd ? value : QuoteUnescape(value);
            break;
        }
    }
    return data;
}

std::string PairDataReply(const PairData& data) {
    std::vector<std::pair<std::string, std::string>> members;
    for (int k = 0; k < kPairKeyCount; ++k) {
        // A key stored with an empty value is left out just like a missing one; the reply does not
        // tell them apart.
        if (!data.values[k].empty()) members.emplace_back(kPairKeys[k], data.values[k]);
    }
    return JsonReply(members);
}

FileWrite WritePairFile(const std::string& content) {
    const std::string target = kivo::DevicePath(kPairFile);
    // The temporary file sits beside the target because rename cannot cross file systems. mkostemp
    // overwrites the X characters in place, so afterwards this string holds the real name that
    // rename and unlink need.
    std::string temp = kivo::DevicePath(kPairDir) + "/.target.ini.XXXXXX";
    // mkostemp creates the file 0600: it holds the Wi-Fi password.
    const int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) return FileWrite::kNotOpened;
    bool ok = fchmod(fd, 0600) == 0;
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. A result
    // of 0 counts as an error, which keeps the loop from spinning without progress.
    while (ok && done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            ok = false;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    // The data must reach the disk before the rename; otherwise a power cut could leave the new
    // name on an empty or partial file.
    ok = ok && fsync(fd) == 0;
    // close stands first in the expression so the descriptor is released even when an earlier step
    // failed.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return FileWrite::kIoError;
    }
    // Syncing the directory makes the rename itself durable. The new content is already in place
    // by now, so a failure here does not change the result.
    const int dir = open(kivo::DevicePath(kPairDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return FileWrite::kWritten;
}

}  // namespace lorvane

namespace {

using lorvane::PauseMs;
using lorvane::Run;

// The string members of a pairing request (1101, and each piece of the
// older protocol).
struct PairRequest {
    // An empty field stands for a member that is missing, not a string, or sent as "". The code
    // below treats these cases alike.
    std::string essid, psk, wifisec, eap_method, phase2_method, eap_id, eap_pwd, wep_key, target_addr, auto_present,
        wifi_freq, fw_ver;
    // Older protocol only.
    std::string usb_adb_en, usb_ums_en, reboot, sync, update;
};

// Maps each JSON name to its field. A new member needs both a field in PairRequest and a row here,
// or ReadPairRequest will not fill it.
const struct {
    const char* name;
    std::string PairRequest::*field;
} kPairMembers[] = {
    {"essid", &PairRequest::essid},
    {"psk", &PairRequest::psk},
    {"wifisec", &PairRequest::wifisec},
    {"eap_method", &PairRequest::eap_method},
    {"phase2_method", &PairRequest::phase2_method},
    {"eap_id", &PairRequest::eap_id},
    {"eap_pwd", &PairRequest::eap_pwd},
    {"wep_key", &PairRequest::wep_key},
    {"target_addr", &PairRequest::target_addr},
    {"auto_present", &PairRequest::auto_present},
    {"wifi_freq", &PairRequest::wifi_freq},
    {"fw_ver", &PairRequest::fw_ver},
    {"usb_adb_en", &PairRequest::usb_adb_en},
    {"usb_ums_en", &PairRequest::usb_ums_en},
    {"reboot", &PairRequest::reboot},
    {"sync", &PairRequest::sync},
    {"update", &PairRequest::update},
};

// Results of StringMember are ignored on purpose: a member that is missing or of another type
// leaves its field empty.
PairRequest ReadPairRequest(const rapidjson::Value& object) {
    PairRequest r;
    for (const auto& member : kPairMembers) lorvane::StringMember(object, member.name, &(r.*member.field));
    return r;
}

// Selects the rules in PairLines and BuildPairFile. With kCurrent, values are escaped, the psk is
// encoded and an unknown wifisec fails the pairing; with kOlder, values go in as sent and the
// unknown kind passes.
enum class Dialect { kCurrent, kOlder };

// Builds the file's lines. The current protocol escapes every value so the
// sourcing shell takes it as one word; the older one writes values as sent
// (its host may have escaped them) and refuses a value that would end the
// quotes or expand.
class PairLines {
public:
    explicit PairLines(Dialect dialect) : mDialect(dialect) {}

    // A refused value drops just its own line; later lines are still added, and refused() reports
    // it at the end.
    void value(const char* key, const std::string& v) {
        if (mDialect == Dialect::kCurrent) {
            encoded(key, lorvane::QuoteEscape(v));
        } else if (lorvane::SafeInDoubleQuotes(v)) {
            encoded(key, v);
        } else {
            kivo::Syslog(LOG_ERR, "%s - %s refused: not safe inside double quotes\n", "dataReceivedOld", key);
            mRefused = true;
        }
    }
    // Adds the quotes but does no escaping, so the caller must pass text already fit for double
    // quotes. WIFISSID with Home becomes WIFISSID="Home" and a line feed.
    void encoded(const char* key, const std::string& v) { mText += std::string(key) + "=\"" + v + "\"\n"; }

    const std::string& text() const { return mText; }
    bool refused() const { return mRefused; }

private:
    Dialect mDialect;
    std::string mText;
    bool mRefused = false;
};

// The lines of a request; false when the pairing is incomplete (it is still
// written as far as it goes).
bool BuildPairFile(const PairRequest& r, Dialect dialect, std::string* content) {
    const bool older = dialect == Dialect::kOlder;
    PairLines lines(dialect);
    bool failed = false;
    // Without an SSID the whole Wi-Fi part is skipped, yet the target address below is still
    // written.
    if (r.essid.empty()) {
        failed = true;
    } else {
        lines.value("WIFISSID", r.essid);
        const std::string& kind = r.wifisec;
        if (kind.empty()) {
            // A missing security kind fails the pairing in the current protocol but is accepted in
            // the older one.
            failed = failed || !older;
        } else {
            lines.value("WIFISEC", kind);
            // The kind decides which credentials follow. The older protocol has no branch for
            // wpa3sae/aes and wpa3mix, so there they pass with the WIFISEC line alone.
            if (kind == "wpaeap") {
                if (!r.eap_method.empty()) lines.value("EAPMETHOD", r.eap_method);
                if (!r.phase2_method.empty()) lines.value("EAPPHASE2", r.phase2_method);
                if (!r.eap_id.empty()) lines.value("EAPID", r.eap_id);
                if (!r.eap_pwd.empty()) lines.value("EAPPW", r.eap_pwd);
            } else if (kind == "wpa2psk/aes" || (!older && (kind == "wpa3sae/aes" || kind == "wpa3mix"))) {
                if (older) {
                    lines.value("WIFIPWD", r.psk);
                } else {
                    // Goes through encoded() because value() would escape the already encoded
                    // password a second time. ParsePairFile accordingly returns WIFIPWD as stored.
                    lines.encoded("WIFIPWD", lorvane::PasswordEncode(r.psk));
                }
            } else if (kind == "none") {
                lines.encoded("KEYMGMT", "NONE");
            } else if (kind == "open/wep" || kind == "shared/wep") {
                if (!r.wep_key.empty()) lines.value("WIFIPWD", r.wep_key);
            } else if (!older) {
                // The WIFISEC line has already been added at this point; the unknown kind shows in
                // the result, not in the text.
                failed = true;
            }
        }
    }
    // Both protocols need the target address: a request with a valid SSID and password but no
    // target_addr still counts as failed.
    if (r.target_addr.empty()) {
        failed = true;
    } else {
        lines.value("TARGETADDR", r.target_addr);
    }
    // Both members are optional, so their absence does not fail the pairing. The older protocol
    // ignores them even when they are sent.
    if (!older) {
        if (!r.auto_present.empty()) lines.value("AUTO_PRESENTING", r.auto_present);
        if (!r.wifi_freq.empty()) lines.value("WIFIFREQ", r.wifi_freq);
    }
    *content = lines.text();
    return !failed && !lines.refused();
}

// Writes the file and waits for it to settle; false when it was not
// replaced.
bool StorePairFile(const std::string& content) {
    const lorvane::FileWrite result = lorvane::WritePairFile(content);
    if (result != lorvane::FileWrite::kWritten) {
        kivo::Syslog(LOG_ERR, "%s - cannot write %s\n", "paring_process", lorvane::kPairFile);
    }
    // The pause also follows an I/O error and is skipped only when no temporary file could be
    // created.
    if (result != lorvane::FileWrite::kNotOpened) PauseMs(DataHandler::sPairSettleMs.load());
    return result == lorvane::FileWrite::kWritten;
}

// The pairing steps both protocols share: marker, start signal, file,
// end signal (after `announce`, the older protocol's tagged reply), sync.
// False when the pairing failed.
bool Pair(DataHandler& handler, const PairRequest& r, Dialect dialect, const char* who,
          const std::function<void(bool failed)>& announce) {
    lorvane::MarkPairing();
    kivo::Syslog(LOG_NOTICE, "%s - Set LED to pairing status\n", who);
    handler.sendStatus(kivo::bus::kUpdatePairingStarted);
    std::string content;
    bool failed = !BuildPairFile(r, dialect, &content);
    // StorePairFile stands on the left so it runs even when failed is already true; with the
    // operands swapped, an incomplete request would never reach the file.
    failed = !StorePairFile(content) || failed;
    kivo::Syslog(LOG_NOTICE, "%s - Set LED to pair compeleted status\n", who);
    if (announce) announce(failed);
    // Success is signalled only when the lines were complete, none was refused and the file was
    // replaced.
    handler.sendStatus(failed ? kivo::bus::kUpdateFailed : kivo::bus::kUpdatePairingCompleted);
    Run({"sync"});
    return !failed;
}

}  // namespace

bool DataHandler::paring_process(const std::string& payload) {
    const size_t at = payload.find(mDelimiter);
    // A payload without the delimiter carries no request; it counts as success and leaves the
    // pairing file alone.
    if (at == std::string::npos) return true;
    // Everything after the first delimiter is parsed as one document, unlike in ForEachJsonPiece,
    // so a "#" inside an SSID or password does not split it.
    std::string json = payload.substr(at + mDelimiter.size());
    // Must come before parsing, since RapidJSON rejects a raw line feed inside a string.
    lorvane::stripNewlines(json);
    kivo::Syslog(LOG_NOTICE, "%s - Parse Data: %s\n", "paring_process", lorvane::RedactSecrets(json).c_str());
    rapidjson::Document doc;
    if (!lorvane::ParseObject(json, &doc)) {
        kivo::Syslog(LOG_NOTICE, "%s - Json parse fail!!\n", "paring_process");
        kivo::Syslog(LOG_NOTICE, "paring failed\n");
        return false;
    }
    const PairRequest r = ReadPairRequest(doc);
    const bool failed = !Pair(*this, r, Dialect::kCurrent, "paring_process", nullptr);

    // The firmware check runs whether or not the pairing succeeded. Here it just raises
    // mNeedUpdate, while dataReceivedOld calls handOverUpdate directly.
    if (r.fw_ver.empty()) {
        kivo::Syslog(LOG_NOTICE, "%s - fw_ver is empty\n", "paring_process");
    } else if (needsUpdate(r.fw_ver)) {
        mNeedUpdate = true;
    }
    if (failed) {
        kivo::Syslog(LOG_NOTICE, "paring failed\n");
        return false;
    }
    return true;
}

bool DataHandler::getPairData(std::string& out) {
    std::string text;
    // A failed read is logged and not returned at once; with no text to parse, the SSID check
    // below yields false.
    if (!lorvane::ReadFile(kivo::DevicePath(lorvane::kPairFile), &text)) {
        kivo::Syslog(LOG_ERR, "Open /userdata/cfg/target.ini failed\n");
    }
    const lorvane::PairData data = lorvane::ParsePairFile(text);
    // The SSID alone decides whether pairing data exists; other keys may be missing and are then
    // left out of the reply.
    if (data.values[lorvane::kSsid].empty()) {
        kivo::Syslog(LOG_ERR, "Cannot find SSID!\n");
        return false;
    }
    // Appends, so whatever the caller already had in out stays in front of the reply.
    out += lorvane::PairDataReply(data);
    kivo::Syslog(LOG_NOTICE, "Pair Data: %s\n", lorvane::RedactSecrets(out).c_str());
    return true;
}

bool DataHandler::setAutoPresent(const std::string& payload) {
    if (payload.find(mDelimiter) == std::string::npos) return false;
    std::string value;
    // StringMember's true is turned into false, which ends the walk: the first piece with a string
    // auto_present wins. If no piece has one, value stays empty and the line becomes
    // AUTO_PRESENTING="".
    lorvane::ForEachJsonPiece(payload, [&](const rapidjson::Value& piece) {
        return !lorvane::StringMember(piece, "auto_present", &value);
    });
    kivo::Syslog(LOG_NOTICE, "%s - Get auto preset: %s\n", "setAutoPresent", value.c_str());

    std::string text;
    if (!lorvane::ReadFile(kivo::DevicePath(lorvane::kPairFile), &text)) {
        kivo::Syslog(LOG_ERR, "%s - Cannot open target.ini", "setAutoPresent");
        return false;
    }
    // Same form as PairLines writes for the current protocol, so ParsePairFile can undo the
    // escapes.
    const std::string line = "AUTO_PRESENTING=\"" + lorvane::QuoteEscape(value) + "\"";
    std::string content;
    bool replaced = false;
    // The file is rebuilt line by line and other lines are copied unchanged, which keeps keys the
    // reader does not report, such as EAPID and EAPPW.
    for (const std::string& old : lorvane::Lines(text)) {
        // 16 is the length of "AUTO_PRESENTING=" with its equals sign; the number must follow if
        // the key changes.
        if (old.compare(0, 16, "AUTO_PRESENTING=") == 0) {
            content += line + "\n";
            replaced = true;
        } else {
            content += old + "\n";
        }
    }
    // A file that never had the key gets the line at its end.
    if (!replaced) content += line + "\n";
    if (lorvane::WritePairFile(content) != lorvane::FileWrite::kWritten) return false;
    Run({"sync"});
    return true;
}

void DataHandler::dataReceivedOld(const char* bytes, int length, QLSYS::DevCommunication* comm, int) {
    // The text ends at the first zero byte or at length, whichever comes first; a null pointer
    // gives an empty text.
    size_t end = 0;
    while (bytes != nullptr && end < static_cast<size_t>(length) && bytes[end] != '\0') ++end;
    const std::string text(bytes != nullptr ? bytes : "", end);
    kivo::Syslog(LOG_NOTICE, "%s - Data: %s,  len:%d\n", "dataReceivedOld", lorvane::RedactSecrets(text).c_str(),
                 length);
    if (text.find(mDelimiter) == std::string::npos) return;

    // Pieces are handled in order. One with update, sync or reboot ends the whole call, so pieces
    // after it are dropped; a pairing piece normally lets the loop go on.
    for (const std::string& piece : lorvane::splitString(text, mDelimiter)) {
        if (piece.empty()) continue;
        rapidjson::Document doc;
        if (!lorvane::ParseObject(piece, &doc)) continue;
        const PairRequest r = ReadPairRequest(doc);

        // The members are tested in the order update, sync, reboot, and the first non-empty one
        // decides. A piece with both sync and reboot therefore never reboots.
        if (!r.update.empty()) {
            if (r.update == "true") {
                // The acknowledgement goes out before the script runs, because the reboot that
                // follows would cut the link.
                if (comm != nullptr) comm->sendTagged(QLSYS::kTagPCpu, {"update_ack"});
                kivo::Syslog(LOG_NOTICE, "%s - update\n", "dataReceivedOld");
                lorvane::RunInitScript("xS99_checkUpdate", "start");
                kivo::Syslog(LOG_NOTICE, "%s - after update, reboot\n", "dataReceivedOld");
                Run({"reboot"});
            } else {
                kivo::Syslog(LOG_NOTICE, "%s - Set LED to update fail status\n", "dataReceivedOld");
                sendStatus(kivo::bus::kUpdateFailed);
                Run({"sync"});
            }
            return;
        }
        if (!r.sync.empty()) {
            if (r.sync == "true") {
                kivo::Syslog(LOG_NOTICE, "%s - sync\n", "dataReceivedOld");
                Run({"sync"});
            }
            // Any non-empty value ends the call, even one other than "true" that triggers no
            // action.
            return;
        }
        if (!r.reboot.empty()) {
            if (r.reboot == "true") {
                kivo::Syslog(LOG_NOTICE, "%s - reboot\n", "dataReceivedOld");
                Run({"reboot"});
            }
            return;
        }

        // The result is not used: the host learns it from the tagged reply, and the firmware check
        // and USB switches below run after a failed pairing too.
        Pair(*this, r, Dialect::kOlder, "dataReceivedOld", [comm](bool failed) {
            if (comm != nullptr) comm->sendTagged(QLSYS::kTagPair, {failed ? "pair_fail" : "pair_success"});
        });

        if (r.fw_ver.empty()) {
            kivo::Syslog(LOG_NOTICE, "%s - fw_ver is empty\n", "dataReceivedOld");
        } else if (needsUpdate(r.fw_ver)) {
            kivo::Syslog(LOG_NOTICE, "%s - need update FW to %s\n", "dataReceivedOld", r.fw_ver.c_str());
            // Handing over the update ends the call, so the USB switches of this piece are not
            // applied.
            handOverUpdate(comm, false, "dataReceivedOld");
            return;
        }

        // The value members are references into r, so this table must not outlive the current
        // piece.
        const struct {
            const std::string& value;
            const char* word;
            const char* name;
        } switches[] = {
            {r.usb_adb_en, "usb_adb_en", "adb"},
            {r.usb_ums_en, "usb_ums_en", "ums"},
        };
        bool switched = false;
        for (const auto& s : switches) {
            // An empty value leaves the function as it is. Of the others, "true" enables and
            // anything else, "1" included, disables.
            if (s.value.empty()) continue;
            const bool enable = s.value == "true";
            kivo::Syslog(LOG_NOTICE, "%s - %s %s\n", "dataReceivedOld", enable ? "Enable" : "Disable", s.name);
            lorvane::SwitchListWord(s.word, enable, {lorvane::kUsbConfig, lorvane::kUsbConfigKept});
            switched = true;
        }
        if (switched) {
            kivo::Syslog(LOG_NOTICE, "%s - restart S40usbdevice.sh\n", "dataReceivedOld");
            // The port is closed before the script restarts the USB device that carries the serial
            // line. One restart covers both switches.
            if (comm != nullptr) comm->closePort();
            lorvane::RunInitScript("S40usbdevice.sh", "restart");
        }
        Run({"sync"});
    }
}
