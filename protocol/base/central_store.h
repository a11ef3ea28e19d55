/*
 * Turns calls on a store into events and handles them away from the caller's thread. A public
 * overload, chosen by the C++ type of its argument, goes through a post helper that fills a
 * _CentralStoreEvent, and an eventHandler method with a matching name does the work on the shared
 * maps and lists. A ConditionVariable in the event links a caller that waits with the handler that
 * finishes its request. Values travel as a tagged union, _Value, which is also what key and
 * notification listeners receive. The loop has to be started before operations can succeed.
 */
#pragma once
// Process-wide store of typed values under string keys, named notifications
// and the network-interface registry, all served by one loop thread.
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "protocol/base/event_loop.h"
#include "protocol/base/socket.h"
#include "protocol/base/sync.h"

namespace VXP {

// The numbers run from 0 to 13 without a gap, and the Set, Get and typed Notify handlers of
// CentralStore are declared in this same order. Keep the two in step: an event kind can then be
// formed as a base plus the type, so that eValueTypeInt32 lands on base + 4.
enum _ValueType : int32_t {
    eValueTypeBool = 0,
    // Plain char, signed char and unsigned char are three distinct types in C++, even where two
    // share a range. That is why this tag exists beside eValueTypeInt8 and eValueTypeUint8.
    eValueTypeChar = 1,
    eValueTypeInt8 = 2,
    eValueTypeInt16 = 3,
    eValueTypeInt32 = 4,
    eValueTypeInt64 = 5,
    eValueTypeUint8 = 6,
    eValueTypeUint16 = 7,
    eValueTypeUint32 = 8,
    eValueTypeUint64 = 9,
    eValueTypeFloat = 10,
    eValueTypeDouble = 11,
    eValueTypeVoidPointer = 12,
    eValueTypeCharArray = 13,
};

// A tagged union: type tells which payload member is valid, so check it before reading one. For a
// character array the payload is just a pointer, and copying the struct copies that pointer,
// leaving two values that refer to one buffer.
struct _Value {
    int32_t type;
    int32_t length;
    int32_t size;
    union {
        bool b;
        char c;
        int8_t i8;
        int16_t i16;
        int32_t i32;
        int64_t i64;
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        uint64_t u64;
        float f;
        double d;
        void* ptr;
        char* array;
        // Spans the full 8 bytes, so a scalar of any width listed here can be copied or cleared
        // without naming its member.
        uint8_t raw[8];
    } payload;
};
// The three int32_t fields take 12 bytes. Where 8-byte types are aligned to 4, the payload follows
// at once and the total is 12 + 8 = 20; where they are aligned to 8, 4 bytes of padding come first
// and the total is 12 + 4 + 8 = 24. A new field or a wider payload member stops the build here.
static_assert(sizeof(_Value) == 20 || sizeof(_Value) == 24, "_Value is type, length, size and an 8-byte payload");

// A const at namespace scope has internal linkage unless it is declared extern, so the source file
// defining these must see this declaration or repeat the extern. The store's maps compare
// std::string contents, not addresses, so equal text finds the same entry as the constant.
extern const char* const kAppName;
extern const char* const kAppVersion;
extern const char* const kAppType;
extern const char* const kVendor;
extern const char* const kModel;
extern const char* const kDeviceFinderBroadcastOpen;
extern const char* const kDeviceDiscoveryBroadcastOnly;
extern const char* const kDeviceDiscoveryMulticastOnly;
extern const char* const kDeviceDiscoveryDumpPacket;
extern const char* const kServiceMAC;
extern const char* const kServiceName;
extern const char* const kServicePort;
extern const char* const kDebugMode;
extern const char* const kDebugConfig;
extern const char* const kRESTServerEnabled;
extern const char* const kAccessToken;
extern const char* const kModeratorClientPassword;

// One request on its way to the loop thread. It is plain data without a destructor, so discarding
// an event does not by itself free a buffer that one of its pointers refers to.
struct _CentralStoreEvent {
    int32_t kind;
    // A borrowed pointer: the object must stay alive until the loop thread has finished signalling
    // it, so a waiting caller cannot return earlier.
    ConditionVariable* waiter;
    // text and ptrs share the same storage, so an event carries one or the other, and writing text
    // destroys the pointers. text holds its characters inside the event and does not depend on the
    // caller's memory; ptrs.key only points at them, so that string must stay valid until the
    // handler is done.
    union {
        char text[256];
        struct {
            const char* key;
            // The pointer's type is lost here. A handler must cast back to exactly the type that
            // was stored, because in an object with several base classes the address of each base
            // can differ.
            void* p1;
            void* p2;
            void* p3;
            int32_t size;
        } ptrs;
    } args;
    union {
        uint8_t raw[8];
        char* array;
    } value;
    int32_t dataLength;
};

// The base template takes this class and its event type as arguments, so _CentralStoreEvent has to
// be declared before this point.
class CentralStore : public EventLoop<CentralStore, _CentralStoreEvent> {
public:
    typedef Socket::_NetworkInterfaceInformation _NetworkInterfaceInformation;

    // Callbacks for the values under a key. The store is passed in, so one listener can serve
    // several stores, and the key lets it serve several keys.
    class Listener {
    public:
        virtual ~Listener() {}
        virtual void onCentralStoreKeyValueAdded(CentralStore* store, const char* key, const _Value* value) = 0;
        virtual void onCentralStoreKeyValueChanged(CentralStore* store, const char* key, const _Value* value) = 0;
        virtual void onCentralStoreKeyValueRemoved(CentralStore* store, const char* key, const _Value* value) = 0;
        virtual void onCentralStoreKeyValueError(CentralStore* store, const char* key, int code) = 0;
    };

    class NotificationListener {
    public:
        virtual ~NotificationListener() {}
        virtual void onCentralStoreNotificaiton(CentralStore* store, const char* name, const _Value* value) = 0;
    };

    // Registration takes no interface name, so a listener cannot subscribe to a single interface
    // and has to pick out the ones it wants from info.
    class NetworkInterfaceListener {
    public:
        virtual ~NetworkInterfaceListener() {}
        virtual void onCentralStoreNetworkInterfaceAdded(CentralStore* store, _NetworkInterfaceInformation* info) = 0;
        virtual void onCentralStoreNetworkInterfaceChanged(CentralStore* store, _NetworkInterfaceInformation* info) = 0;
        virtual void onCentralStoreNetworkInterfaceRemoved(CentralStore* store, _NetworkInterfaceInformation* info) = 0;
    };

    // Notification names and value keys are looked up in separate maps, so the same text can be
    // used for both without a clash.
    static const char* const kNotificationNameNetworkIsAvailable;
    static const char* const kNotificationNameNetworkIsNotAvailable;
    static const char* const kNotificationNameDeviceDiscoveryStart;
    static const char* const kNotificationNameDeviceDiscoveryStop;
    static const char* const kNotificationNameDeviceDiscoveryRestart;
    static const char* const kNotificationNameDeviceDiscoveryRefresh;
    static const char* const kNotificationNameOSDIP;
    static const char* const kNotificationNameWifiSSID;
    static const char* const kNotificationNameWifiNetworkMode;

    static const char* const kNetworkInterfaceList;
    static const char* const kNetworkInterfaceName;
    static const char* const kNetworkInterfaceMAC;
    static const char* const kNetworkInterfaceIP;
    static const char* const kNetworkInterfaceNetmask;
    static const char* const kNetworkInterfaceBroadcast;

    // One less than the 256 bytes of _CentralStoreEvent::args.text, which leaves room for the
    // terminating zero: 255 + 1 = 256. Change the two together.
    static constexpr int kMaxWaitFlagKeyLength = 255;
    static constexpr int kMaxInterfaceNameLength = 63;

    // The process's store, created and started on first use. It is never
    // destroyed (its loop may still run at exit) and never null: when its
    // loop cannot be started the store is returned stopped and every
    // operation answers -997; the next call tries to start it again.
    static CentralStore* SharedInstance();

    // A store of its own, stopped; for tests and tools. start() runs it.
    CentralStore();
    virtual ~CentralStore();

    virtual bool isRunning();
    virtual int start();
    virtual void stop();

    virtual int reg(const char* key, Listener* listener);
    virtual int unreg(const char* key, Listener* listener);
    // A class that derives from more than one of the listener types must cast to the intended base
    // when calling the forms of unreg without a key, since the call is otherwise ambiguous.
    virtual int unreg(Listener* listener);

    // The static type of the argument picks the overload: 5 goes to int, 5L to long, 5.0 to double
    // and 'a' to char. There is no long long overload, so where int64_t is long long the call is
    // ambiguous and needs a cast.
    virtual int set(const char* key, bool value, bool wait);
    virtual int set(const char* key, char value, bool wait);
    virtual int set(const char* key, signed char value, bool wait);
    virtual int set(const char* key, short value, bool wait);
    virtual int set(const char* key, int value, bool wait);
    virtual int set(const char* key, long value, bool wait);
    virtual int set(const char* key, unsigned char value, bool wait);
    virtual int set(const char* key, unsigned short value, bool wait);
    virtual int set(const char* key, unsigned int value, bool wait);
    virtual int set(const char* key, unsigned long value, bool wait);
    virtual int set(const char* key, float value, bool wait);
    virtual int set(const char* key, double value, bool wait);
    virtual int set(const char* key, void* value, bool wait);
    virtual int set(const char* key, const char* data, int length, bool wait);
    // A text would otherwise convert to bool and pick the first overload.
    int set(const char* key, const char* data, bool wait) = delete;
    // Without the deleted overloads a char* would match void* and pass the address as the value
    // instead of the text. Text has to go through the form with a length, as in set("k", "abc", 3,
    // false).
    int set(const char* key, char* data, bool wait) = delete;

    // Results are written through the caller's pointer, so there is no wait flag: the variable
    // must outlive the request. Pointers to different number types do not convert, so the
    // variable's type has to match an overload exactly.
    virtual int get(const char* key, bool* out);
    // Reads a single character. Text needs the overload that also takes a buffer size; leaving the
    // size out still compiles and selects this one.
    virtual int get(const char* key, char* out);
    virtual int get(const char* key, signed char* out);
    virtual int get(const char* key, short* out);
    virtual int get(const char* key, int* out);
    virtual int get(const char* key, long* out);
    virtual int get(const char* key, unsigned char* out);
    virtual int get(const char* key, unsigned short* out);
    virtual int get(const char* key, unsigned int* out);
    virtual int get(const char* key, unsigned long* out);
    virtual int get(const char* key, float* out);
    virtual int get(const char* key, double* out);
    virtual int get(const char* key, void** out);
    virtual int get(const char* key, char* buffer, int size);

    virtual int remove(const char* key);

    virtual int reg(const char* name, NotificationListener* listener);
    virtual int unreg(const char* name, NotificationListener* listener);
    virtual int unreg(NotificationListener* listener);

    // The second argument is the wait flag, not a value; a notification that carries a bool goes
    // through notifyWithValue.
    virtual int notify(const char* name, bool wait);
    virtual int notifyWithValue(const char* name, bool value, bool wait);
    virtual int notifyWithValue(const char* name, char value, bool wait);
    virtual int notifyWithValue(const char* name, signed char value, bool wait);
    virtual int notifyWithValue(const char* name, short value, bool wait);
    virtual int notifyWithValue(const char* name, int value, bool wait);
    virtual int notifyWithValue(const char* name, long value, bool wait);
    virtual int notifyWithValue(const char* name, unsigned char value, bool wait);
    virtual int notifyWithValue(const char* name, unsigned short value, bool wait);
    virtual int notifyWithValue(const char* name, unsigned int value, bool wait);
    virtual int notifyWithValue(const char* name, unsigned long value, bool wait);
    virtual int notifyWithValue(const char* name, float value, bool wait);
    virtual int notifyWithValue(const char* name, double value, bool wait);
    virtual int notifyWithValue(const char* name, void* value, bool wait);
    virtual int notifyWithValue(const char* name, const char* data, int length, bool wait);
    int notifyWithValue(const char* name, const char* data, bool wait) = delete;
    int notifyWithValue(const char* name, char* data, bool wait) = delete;

    virtual int reg(NetworkInterfaceListener* listener);
    virtual int unreg(NetworkInterfaceListener* listener);
    virtual int setNetworkInterfaces(const char* text, bool wait);
    virtual int getNetworkInterfaces(char* buffer, int size);
    virtual int removeNetworkInterface(const char* name, bool wait);
    virtual int removeAllNetworkInterfaces(bool wait);

    // Capacity of a character-array buffer holding `length` bytes.
    static int CharArrayCapacity(int length);

protected:
    typedef _CentralStoreEvent _Event;

    // The handlers share one signature, so pointers to them can sit in one table. They return
    // nothing, so a result has to travel back through memory that the event points to.
    void eventHandlerNop(_Event* event);
    void eventHandlerReg(_Event* event);
    void eventHandlerUnreg(_Event* event);
    void eventHandlerSetBool(_Event* event);
    void eventHandlerSetChar(_Event* event);
    void eventHandlerSetInt8(_Event* event);
    void eventHandlerSetInt16(_Event* event);
    void eventHandlerSetInt32(_Event* event);
    void eventHandlerSetInt64(_Event* event);
    void eventHandlerSetUint8(_Event* event);
    void eventHandlerSetUint16(_Event* event);
    void eventHandlerSetUint32(_Event* event);
    void eventHandlerSetUint64(_Event* event);
    void eventHandlerSetFloat(_Event* event);
    void eventHandlerSetDouble(_Event* event);
    void eventHandlerSetVoidPointer(_Event* event);
    void eventHandlerSetCharArray(_Event* event);
    void eventHandlerGetBool(_Event* event);
    void eventHandlerGetChar(_Event* event);
    void eventHandlerGetInt8(_Event* event);
    void eventHandlerGetInt16(_Event* event);
    void eventHandlerGetInt32(_Event* event);
    void eventHandlerGetInt64(_Event* event);
    void eventHandlerGetUint8(_Event* event);
    void eventHandlerGetUint16(_Event* event);
    void eventHandlerGetUint32(_Event* event);
    void eventHandlerGetUint64(_Event* event);
    void eventHandlerGetFloat(_Event* event);
    void eventHandlerGetDouble(_Event* event);
    void eventHandlerGetVoidPointer(_Event* event);
    void eventHandlerGetCharArray(_Event* event);
    void eventHandlerRemove(_Event* event);
    void eventHandlerNotify(_Event* event);
    void eventHandlerNotifyBool(_Event* event);
    void eventHandlerNotifyChar(_Event* event);
    void eventHandlerNotifyInt8(_Event* event);
    void eventHandlerNotifyInt16(_Event* event);
    void eventHandlerNotifyInt32(_Event* event);
    void eventHandlerNotifyInt64(_Event* event);
    void eventHandlerNotifyUint8(_Event* event);
    void eventHandlerNotifyUint16(_Event* event);
    void eventHandlerNotifyUint32(_Event* event);
    void eventHandlerNotifyUint64(_Event* event);
    void eventHandlerNotifyFloat(_Event* event);
    void eventHandlerNotifyDouble(_Event* event);
    void eventHandlerNotifyVoidPointer(_Event* event);
    void eventHandlerNotifyCharArray(_Event* event);
    void eventHandlerSetNetworkInterfaces(_Event* event);
    void eventHandlerGetNetworkInterfaces(_Event* event);
    void eventHandlerRemoveNetworkInterface(_Event* event);
    void eventHandlerRemoveAllNetworkInterfaces(_Event* event);

private:
    template <typename T>
    int postSet(const char* key, int type, T value, bool wait, int kindBase);
    int postCharArray(const char* name, const char* data, int length, bool wait, int kind);
    template <typename T>
    int postGet(const char* key, int type, T* out);
    // The three listener classes are unrelated types, so each has its own parameter, and kind has
    // to tell the handler which one the event is about.
    int postListener(int kind, const char* key, Listener* l, NotificationListener* n, NetworkInterfaceListener* i);
    int postWaitFlag(_Event* event, bool wait);
    _Event* newEvent(int kind);
    void setScalar(_Event* event, int type);
    void getScalar(_Event* event, int type);
    void notifyValue(_Event* event, int type);
    // Erasing from a std::map invalidates only the iterator of the erased entry, so a loop over
    // mInterfaces must step past an entry before handing it over.
    void removeInterface(std::map<std::string, _NetworkInterfaceInformation*>::iterator it);
    // Clearing mValues would drop only the pointers. A character array is a further allocation
    // reached through its _Value, so it has to be freed before the _Value itself.
    void freeValues();

    // Several listeners can share a key. The lists hold raw pointers that do not keep a listener
    // alive, so it must be unregistered before it is destroyed.
    std::map<std::string, std::list<Listener*>> mKeyListeners;
    std::map<std::string, _Value*> mValues;
    std::map<std::string, std::list<NotificationListener*>> mNotificationListeners;
    std::list<NetworkInterfaceListener*> mInterfaceListeners;
    std::map<std::string, _NetworkInterfaceInformation*> mInterfaces;
    std::mutex mLifeLock;
    bool mEverStarted = false;

protected:
    int startEventLoop() override;
    void stopEventLoop() override;
    void releaseEvent(_Event* event) override;
    int post(_Event* event) override;
    // Declaring a handler does not connect it to an event kind; a new one also needs its table
    // entry.
    void initEventTable() override;
    void eventLoopTask() override;
    void eventLoopTimeout(uint32_t now) override;
    void processEvent(_Event* event) override;
};

}  // namespace VXP
