#include "protocol/base/central_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace VXP;

namespace {

class InterfaceRecorder : public CentralStore::NetworkInterfaceListener {
public:
    void onCentralStoreNetworkInterfaceAdded(CentralStore*, CentralStore::_NetworkInterfaceInformation* i) override {
        lines.push_back(std::string("added ") + i->name + " " + i->ip);
    }
    void onCentralStoreNetworkInterfaceChanged(CentralStore*, CentralStore::_NetworkInterfaceInformation* i) override {
        lines.push_back(std::string("changed ") + i->name + " " + i->ip);
    }
    void onCentralStoreNetworkInterfaceRemoved(CentralStore*, CentralStore::_NetworkInterfaceInformation* i) override {
        lines.push_back(std::string("removed ") + i->name + " " + i->ip);
    }
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
    std::vector<std::string> lines;  // written only on the store's loop, read after waiting calls
};

std::string Iface(const std::string& name, const std::string& ip, const std::string& bcast = "10.0.0.255") {
    return "{\"NAME\":\"" + name + "\",\"MAC\":\"AA:BB:CC:DD:EE:FF\",\"IP\":\"" + ip +
           "\",\"NETMASK\":\"255.255.255.0\",\"BROADCAST\":\"" + bcast + "\"}";
}

std::string List(const std::vector<std::string>& items) {
    std::string s = "{\"LIST\":[";
    for (size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + items[i];
    return s + "]}";
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(store.start(), 0);
        ASSERT_EQ(store.reg(&rec), 0);
        ASSERT_EQ(store.setNetworkInterfaces(List({Iface("wlan0", "10.0.0.2"), Iface("eth0", "10.0.0.1")}).c_str(),
                                             true),
                  0);
        ASSERT_EQ(rec.take(), (std::vector<std::string>{"added wlan0 10.0.0.2", "added eth0 10.0.0.1"}));
    }
    std::string text(int size = 4096) {
        std::vector<char> buf(size, '#');
        EXPECT_EQ(store.getNetworkInterfaces(buf.data(), size), 0);
        return std::string(buf.data());
    }
    CentralStore store;
    InterfaceRecorder rec;
};

}  // namespace

TEST_F(RegistryTest, WritesCompactJsonInNameOrderAndReadsItBackUnchanged) {
    std::string written = text();
    EXPECT_EQ(written, List({Iface("eth0", "10.0.0.1"), Iface("wlan0", "10.0.0.2")}));
    EXPECT_EQ(store.setNetworkInterfaces(written.c_str(), true), 0);
    EXPECT_TRUE(rec.take().empty());

    ASSERT_EQ(store.removeAllNetworkInterfaces(true), 0);
    EXPECT_EQ(text(), "{\"LIST\":[]}");
}

TEST_F(RegistryTest, ReconcilesChangedAndVanishedInterfaces) {
    EXPECT_EQ(store.setNetworkInterfaces(List({Iface("eth0", "10.0.0.9")}).c_str(), true), 0);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"changed eth0 10.0.0.9", "removed wlan0 10.0.0.2"}));
}

TEST_F(RegistryTest, AnEmptyListRemovesEverythingInNameOrder) {
    EXPECT_EQ(store.setNetworkInterfaces("{\"LIST\":[]}", true), 0);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"removed eth0 10.0.0.1", "removed wlan0 10.0.0.2"}));
}

TEST_F(RegistryTest, TextsThatDoNotCountChangeNothing) {
    struct Case {
        std::string text;
        int expected;
    } cases[] = {
        {List({"{\"NAME\":\"eth0\",\"MAC\":\"m\",\"IP\":\"i\",\"NETMASK\":\"n\"}"}), 0},
        {List({Iface("eth0", "10.0.0.1", "")}), 0},
        {List({"5", "[]"}), 0},
        {"not json", -998},
        {"{\"LIST\":{}}", -998},
        {"{}", -998},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store.setNetworkInterfaces(c.text.c_str(), true), c.expected) << c.text;
        EXPECT_TRUE(rec.take().empty()) << c.text;
    }
    EXPECT_EQ(store.setNetworkInterfaces("", true), -998);
    EXPECT_EQ(store.setNetworkInterfaces(nullptr, false), -998);
    EXPECT_EQ(text(), List({Iface("eth0", "10.0.0.1"), Iface("wlan0", "10.0.0.2")}));
}

TEST_F(RegistryTest, RemoveByName) {
    EXPECT_EQ(store.removeNetworkInterface("ppp0", true), -987);
    EXPECT_EQ(store.removeNetworkInterface(std::string(64, 'x').c_str(), true), -998);
    EXPECT_EQ(store.removeNetworkInterface("", true), -998);
    EXPECT_EQ(store.removeNetworkInterface("wlan0", true), 0);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"removed wlan0 10.0.0.2"}));
}

TEST_F(RegistryTest, ASmallBufferGetsACutTerminatedText) {
    std::string whole = text();
    EXPECT_EQ(text(16), whole.substr(0, 15));
    EXPECT_EQ(text(1), "");
    char none[1];
    EXPECT_EQ(store.getNetworkInterfaces(none, 0), -998);
    EXPECT_EQ(store.getNetworkInterfaces(nullptr, 10), -998);
}

TEST_F(RegistryTest, NamesNeedingEscapesStayValidJson) {
    // A name with a quote and a backslash must not break the object around it.
    std::string odd = "{\"NAME\":\"we\\\"ird\\\\0\",\"MAC\":\"m\",\"IP\":\"1.2.3.4\",\"NETMASK\":\"n\",\"BROADCAST\":\"b\"}";
    ASSERT_EQ(store.setNetworkInterfaces(List({odd, Iface("eth0", "10.0.0.1"), Iface("wlan0", "10.0.0.2")}).c_str(),
                                         true),
              0);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"added we\"ird\\0 1.2.3.4"}));
    std::string written = text();
    EXPECT_NE(written.find("\"we\\\"ird\\\\0\""), std::string::npos) << written;
    // Fed back, it is the same registry.
    EXPECT_EQ(store.setNetworkInterfaces(written.c_str(), true), 0);
    EXPECT_TRUE(rec.take().empty());
}

TEST_F(RegistryTest, LongValuesAreCutToTheirFields) {
    std::string longName(80, 'n');
    std::string longIp(90, '9');
    ASSERT_EQ(store.setNetworkInterfaces(
                  List({Iface(longName, longIp), Iface("eth0", "10.0.0.1"), Iface("wlan0", "10.0.0.2")}).c_str(),
                  true),
              0);
    auto lines = rec.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "added " + longName.substr(0, 63) + " " + longIp.substr(0, 63));
    // Same long values again: the cut values compare equal, no Changed.
    ASSERT_EQ(store.setNetworkInterfaces(
                  List({Iface(longName, longIp), Iface("eth0", "10.0.0.1"), Iface("wlan0", "10.0.0.2")}).c_str(),
                  true),
              0);
    EXPECT_TRUE(rec.take().empty());
}

TEST_F(RegistryTest, SurvivesStopAndStart) {
    store.stop();
    EXPECT_EQ(store.removeAllNetworkInterfaces(true), -997);
    ASSERT_EQ(store.start(), 0);
    EXPECT_EQ(text(), List({Iface("eth0", "10.0.0.1"), Iface("wlan0", "10.0.0.2")}));
    EXPECT_EQ(store.unreg(&rec), 0);
    EXPECT_EQ(store.removeAllNetworkInterfaces(true), 0);
    EXPECT_TRUE(rec.take().empty());
}
