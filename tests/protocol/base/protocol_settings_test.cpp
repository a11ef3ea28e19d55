#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "protocol/base/json.h"
#include "protocol/base/protocol_settings.h"
#include "protocol/base/vxp_base.h"
#include "support/temp_dir.h"

namespace {

using VXP::ProtocolSettings;

const char kKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char kIvHex[] = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";
const char kSaltHex[] = "5a5b5c5d5e5f606162636465666768696a6b";
const char kLogKeyHex[] = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
const char kSecretPassphrase[] = "do-not-print-me";
const char kAccessToken[] = "Q7x2Lm9PzR4tK8vW1nB6yC3dF5gH0jSa";

const char kPem[] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// Restores an environment variable on scope exit.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name) {
        const char* v = std::getenv(name);
        had_ = v != nullptr;
        if (had_) old_ = v;
    }
    ~EnvGuard() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// A settings file whose members can be dropped or replaced one at a time.
class SettingsTree {
public:
    SettingsTree() {
        members_ = {{"handshake_key", kKeyHex},
                    {"handshake_iv", kIvHex},
                    {"checksum_salt", kSaltHex},
                    {"root_ca", "ca.pem"},
                    {"client_cert", "client.pem"},
                    {"client_key", "client.key"},
                    {"client_key_passphrase", kSecretPassphrase},
                    {"dh_params", "dh.pem"}};
        for (const char* name : {"ca.pem", "client.pem", "client.key", "dh.pem", "signing.pem"}) {
            dir_.write(name, kPem);
            chmod(dir_.file(name).c_str(), 0600);
        }
    }
    void set(const std::string& k, const std::string& v) { members_[k] = v; }
    void drop(const std::string& k) { members_.erase(k); }
    std::string write(const std::string& name = "protocol.json") {
        VXP::Json json;
        json.parse("{}");
        for (const auto& m : members_) json.setValue(m.first.c_str(), m.second.c_str());
        dir_.write(name, json.stringify());
        chmod(dir_.file(name).c_str(), 0600);
        return dir_.file(name);
    }
    const kivo_test::TempDir& dir() const { return dir_; }

private:
    kivo_test::TempDir dir_;
    std::map<std::string, std::string> members_;
};

TEST(ProtocolSettingsLoad, GoodFileYieldsBytesAndPemTexts) {
    SettingsTree tree;
    tree.set("log_key", kLogKeyHex);
    tree.set("signing_cert", "signing.pem");
    tree.set("access_token", kAccessToken);
    ProtocolSettings s;
    std::string error;
    ASSERT_EQ(0, ProtocolSettings::Load(tree.write(), &s, &error)) << error;
    EXPECT_EQ(kAccessToken, s.accessToken);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(i, s.handshakeKey[i]);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(0xA0 + i, s.handshakeIv[i]);
    for (int i = 0; i < 18; ++i) EXPECT_EQ(0x5a + i, s.checksumSalt[i]);
    EXPECT_TRUE(s.hasLogKey);
    EXPECT_EQ(0xff, s.logKey[0]);
    EXPECT_EQ(0x00, s.logKey[31]);
    EXPECT_EQ(kPem, s.rootCaPem);
    EXPECT_EQ(kPem, s.clientCertPem);
    EXPECT_EQ(kPem, s.clientKeyPem);
    EXPECT_EQ(kPem, s.dhParamsPem);
    EXPECT_EQ(kPem, s.signingCertPem);
    EXPECT_EQ(tree.dir().file("ca.pem"), s.rootCaPath);
    EXPECT_EQ(kSecretPassphrase, s.clientKeyPassphrase);
}

TEST(ProtocolSettingsLoad, OptionalMembersMayBeAbsentAndPassphraseEmpty) {
    SettingsTree tree;
    tree.set("client_key_passphrase", "");
    ProtocolSettings s;
    std::string error;
    ASSERT_EQ(0, ProtocolSettings::Load(tree.write(), &s, &error)) << error;
    EXPECT_FALSE(s.hasLogKey);
    EXPECT_TRUE(s.signingCertPem.empty());
    EXPECT_TRUE(s.clientKeyPassphrase.empty());
    EXPECT_TRUE(s.accessToken.empty());

    // An empty token is the same as none: the login then carries no PIN.
    s.accessToken = "left over";
    tree.set("access_token", "");
    ASSERT_EQ(0, ProtocolSettings::Load(tree.write(), &s, &error)) << error;
    EXPECT_TRUE(s.accessToken.empty());
}

TEST(ProtocolSettingsLoad, EveryRequiredMemberIsNamedWhenMissing) {
    for (const char* member : {"handshake_key", "handshake_iv", "checksum_salt", "root_ca",
                               "client_cert", "client_key", "client_key_passphrase", "dh_params"}) {
        SettingsTree tree;
        tree.drop(member);
        ProtocolSettings s;
        std::string error;
        EXPECT_EQ(VXP::eErrorCodeInvalid, ProtocolSettings::Load(tree.write(), &s, &error)) << member;
        EXPECT_NE(std::string::npos, error.find(member)) << error;
    }
}

TEST(ProtocolSettingsLoad, BadValuesAreRefusedWithoutEchoingThem) {
    struct Case {
        const char* member;
        std::string value;
        int code;
    };
    const std::string key(kKeyHex);
    const std::vector<Case> cases = {
        {"handshake_key", key.substr(0, 62), VXP::eErrorCodeInvalid},
        {"handshake_key", key + "00", VXP::eErrorCodeInvalid},
        {"handshake_key", "zz" + key.substr(2), VXP::eErrorCodeInvalid},
        {"handshake_iv", std::string(kIvHex).substr(0, 30), VXP::eErrorCodeInvalid},
        {"checksum_salt", std::string(kSaltHex) + "ab", VXP::eErrorCodeInvalid},
        {"log_key", std::string(kLogKeyHex).substr(0, 32), VXP::eErrorCodeInvalid},
        {"root_ca", "missing.pem", VXP::eErrorCodeNotExist},
        {"dh_params", "", VXP::eErrorCodeInvalid},
        {"signing_cert", "nowhere/signing.pem", VXP::eErrorCodeNotExist},
        {"access_token", std::string(kAccessToken).substr(0, 31), VXP::eErrorCodeInvalid},
        {"access_token", std::string(kAccessToken) + "Z", VXP::eErrorCodeInvalid},
        {"access_token", std::string(kAccessToken).substr(0, 31) + "-", VXP::eErrorCodeInvalid},
        {"access_token", " " + std::string(kAccessToken).substr(1), VXP::eErrorCodeInvalid},
        // 32 bytes, but one letter is not ASCII.
        {"access_token", std::string(kAccessToken).substr(0, 30) + "\xc3\xa9", VXP::eErrorCodeInvalid},
    };
    for (const Case& c : cases) {
        SettingsTree tree;
        tree.set(c.member, c.value);
        ProtocolSettings s;
        std::string error;
        EXPECT_EQ(c.code, ProtocolSettings::Load(tree.write(), &s, &error)) << c.member << "=" << c.value;
        EXPECT_NE(std::string::npos, error.find(c.member)) << error;
        // Paths may be named; secret values never.
        if (c.code == VXP::eErrorCodeInvalid && c.value.size() > 8) {
            EXPECT_EQ(std::string::npos, error.find(c.value)) << error;
        }
        EXPECT_EQ(std::string::npos, error.find(kSecretPassphrase));
    }
}

TEST(ProtocolSettingsLoad, AccessTokenMustBeAText) {
    SettingsTree tree;
    std::string path = tree.write();
    // The tree writes texts only; put a number in by hand.
    std::string text = tree.dir().read("protocol.json");
    text.insert(1, "\"access_token\":12345678901234567890123456789012,");
    tree.dir().write("protocol.json", text);
    ProtocolSettings s;
    std::string error;
    EXPECT_EQ(VXP::eErrorCodeInvalid, ProtocolSettings::Load(path, &s, &error));
    EXPECT_NE(std::string::npos, error.find("access_token")) << error;
    EXPECT_EQ(std::string::npos, error.find("1234567890")) << error;
}

TEST(ProtocolSettingsLoad, FileProblems) {
    kivo_test::TempDir dir;
    ProtocolSettings s;
    std::string error;
    EXPECT_EQ(VXP::eErrorCodeNotExist, ProtocolSettings::Load(dir.file("none.json"), &s, &error));
    EXPECT_NE(std::string::npos, error.find("none.json"));
    dir.write("bad.json", "{\"handshake_key\": ");
    EXPECT_EQ(VXP::eErrorCodeInvalid, ProtocolSettings::Load(dir.file("bad.json"), &s, &error));
    dir.write("array.json", "[1,2]");
    EXPECT_EQ(VXP::eErrorCodeInvalid, ProtocolSettings::Load(dir.file("array.json"), &s, &error));
    EXPECT_EQ(VXP::eErrorCodeInvalid, ProtocolSettings::Load(dir.file("bad.json"), nullptr, &error));

    SettingsTree tree;
    tree.dir().write("notpem.key", "just some text");
    tree.set("client_key", "notpem.key");
    EXPECT_EQ(VXP::eErrorCodeInvalid, ProtocolSettings::Load(tree.write(), &s, &error));
    EXPECT_NE(std::string::npos, error.find("client_key"));
}

TEST(ProtocolSettingsLoad, FailedLoadLeavesRecordUntouched) {
    SettingsTree tree;
    ProtocolSettings s;
    ASSERT_EQ(0, ProtocolSettings::Load(tree.write(), &s));
    tree.set("handshake_key", std::string(64, 'f'));
    tree.drop("dh_params");
    EXPECT_NE(0, ProtocolSettings::Load(tree.write(), &s));
    EXPECT_EQ(0, s.handshakeKey[0]);
    EXPECT_EQ(kPem, s.dhParamsPem);
}

TEST(ProtocolSettingsLoad, WarnsAboutLooseModesWithoutValues) {
    SettingsTree tree;
    std::string path = tree.write();
    chmod(path.c_str(), 0644);
    chmod(tree.dir().file("client.key").c_str(), 0640);
    chmod(tree.dir().file("ca.pem").c_str(), 0644);  // public material: no warning
    ProtocolSettings s;
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, ProtocolSettings::Load(path, &s));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("[W] ")) << err;
    EXPECT_NE(std::string::npos, err.find("protocol.json")) << err;
    EXPECT_NE(std::string::npos, err.find("client.key")) << err;
    EXPECT_EQ(std::string::npos, err.find("ca.pem")) << err;
    EXPECT_EQ(std::string::npos, err.find(kKeyHex)) << err;
    EXPECT_EQ(std::string::npos, err.find(kSecretPassphrase)) << err;
    EXPECT_EQ(std::string::npos, err.find("BEGIN")) << err;
}

class SharedSettings : public ::testing::Test {
protected:
    void SetUp() override { ProtocolSettings::Reset(); }
    void TearDown() override { ProtocolSettings::Reset(); }
    EnvGuard env_{ProtocolSettings::kEnvPath};
    EnvGuard root_{"KIVO_ROOT"};
};

TEST_F(SharedSettings, EnvironmentOverridesDefaultPath) {
    SettingsTree tree;
    std::string path = tree.write("elsewhere.json");
    setenv(ProtocolSettings::kEnvPath, path.c_str(), 1);
    EXPECT_EQ(path, ProtocolSettings::DefaultPath());
    int status = 1;
    auto s = ProtocolSettings::Shared(&status);
    ASSERT_TRUE(s);
    EXPECT_EQ(0, status);
    EXPECT_EQ(0x5a, s->checksumSalt[0]);
}

TEST_F(SharedSettings, DefaultPathAndDevicePathsLiveUnderDeviceRoot) {
    unsetenv(ProtocolSettings::kEnvPath);
    SettingsTree tree;
    setenv("KIVO_ROOT", tree.dir().path().c_str(), 1);
    EXPECT_EQ(tree.dir().path() + "/etc/vexaro/protocol.json", ProtocolSettings::DefaultPath());
    tree.dir().write("etc/vexaro/ca.pem", kPem);
    chmod(tree.dir().file("etc/vexaro/ca.pem").c_str(), 0600);
    tree.set("root_ca", "/etc/vexaro/ca.pem");          // a device path
    tree.set("client_cert", tree.dir().file("client.pem"));  // already under the root
    tree.write("etc/vexaro/protocol.json");
    tree.dir().write("etc/vexaro/client.key", kPem);
    tree.dir().write("etc/vexaro/dh.pem", kPem);
    chmod(tree.dir().file("etc/vexaro/client.key").c_str(), 0600);
    chmod(tree.dir().file("etc/vexaro/dh.pem").c_str(), 0600);
    std::string error;
    auto s = ProtocolSettings::Shared(nullptr, &error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(tree.dir().file("etc/vexaro/ca.pem"), s->rootCaPath);
    EXPECT_EQ(tree.dir().file("client.pem"), s->clientCertPath);
    // Relative names are taken beside the settings file.
    EXPECT_EQ(tree.dir().file("etc/vexaro/client.key"), s->clientKeyPath);
}

TEST_F(SharedSettings, LoadedOnceUntilReloadedAndFailuresRetried) {
    kivo_test::TempDir empty;
    setenv(ProtocolSettings::kEnvPath, empty.file("absent.json").c_str(), 1);
    int status = 0;
    std::string error;
    EXPECT_FALSE(ProtocolSettings::Shared(&status, &error));
    EXPECT_EQ(VXP::eErrorCodeNotExist, status);
    EXPECT_NE(std::string::npos, error.find("absent.json"));

    SettingsTree tree;
    std::string path = tree.write();
    setenv(ProtocolSettings::kEnvPath, path.c_str(), 1);
    auto first = ProtocolSettings::Shared();
    ASSERT_TRUE(first);  // the failure above was not cached

    tree.set("checksum_salt", std::string(36, '1'));
    tree.write();
    EXPECT_EQ(first.get(), ProtocolSettings::Shared().get());  // still the first load
    ASSERT_EQ(0, ProtocolSettings::Reload());
    auto second = ProtocolSettings::Shared();
    EXPECT_EQ(0x11, second->checksumSalt[0]);
    EXPECT_EQ(0x5a, first->checksumSalt[0]);  // holders keep their copy

    tree.drop("root_ca");
    tree.write();
    EXPECT_EQ(VXP::eErrorCodeInvalid, ProtocolSettings::Reload(&error));
    EXPECT_FALSE(ProtocolSettings::Shared());
}

TEST_F(SharedSettings, ConcurrentFirstUseLoadsOneObject) {
    SettingsTree tree;
    setenv(ProtocolSettings::kEnvPath, tree.write().c_str(), 1);
    std::vector<std::thread> threads;
    std::vector<const ProtocolSettings*> seen(8, nullptr);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] { seen[i] = ProtocolSettings::Shared().get(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) {
        EXPECT_NE(nullptr, p);
        EXPECT_EQ(seen[0], p);
    }
}

}  // namespace
