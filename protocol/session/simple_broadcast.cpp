/*
 * Sends and receives UDP datagrams for one multicast group on a set of network interfaces, with
 * one socket per interface plus a group socket bound to the port without an address. The calls go
 * in the order open, setNetworkInterfaces, start, then stop or close, because open empties the
 * interface list and creates the records that the list is copied into. setNetworkInterfaces opens
 * no socket: it updates the records and raises mChanged, and the receive thread then replaces the
 * sockets and clears the flag. mMutex guards the records, the sockets and that flag, so a send
 * cannot meet a socket that is just being replaced.
 */
#include "protocol/session/simple_broadcast.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "protocol/base/logger.h"
#include "protocol/base/sync.h"

namespace VXP {

namespace {

// An address text shorter than "1.1.1.1" cannot name an interface.
bool AddressGiven(const char* address) { return address != nullptr && std::strlen(address) > 6; }

bool CopyIfDifferent(char* field, size_t capacity, const char* value) {
    if (std::strncmp(field, value, capacity) == 0) return false;
    std::memset(field, 0, capacity);
    CopyText(field, capacity, value);
    return true;
}

// The sockets are non-blocking, so a receive after poll may still find nothing to read. That is no
// error, and the receive thread just goes on.
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

SimpleBroadcast::SimpleBroadcast() = default;

// Goes through close so that the receive thread is stopped before the members it works on
// disappear.
SimpleBroadcast::~SimpleBroadcast() { SimpleBroadcast::close(); }

// A non-null mRecvBuffer is the mark of an open object, which is why it is assigned only after
// every allocation has succeeded. All interface records are allocated here, and later calls only
// move them between mPool and mInterfaces, so the two together hold kMaxInterfaces records until
// close.
int SimpleBroadcast::open(const char* group, uint16_t port) {
    if (group == nullptr || group[0] == '\0' || port == 0) return eErrorCodeInvalid;
    // The text must leave room for its terminator, so the longest accepted group has
    // sizeof(mGroup) - 1 characters.
    if (std::strlen(group) >= sizeof(mGroup)) return eErrorCodeInvalid;
    if (mRecvBuffer != nullptr) return eErrorCodeBusy;
    char* buffer = new (std::nothrow) char[kReceiveBufferSize];
    if (buffer == nullptr) return eErrorCodeNoMem;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mChanged = false;
        for (int i = 0; i < kMaxInterfaces; ++i) {
            auto* record = new (std::nothrow) _NetworkInterfaceInformation();
            if (record == nullptr) {
                // Undoes the partial pool; mRecvBuffer is still null, so open can be tried again.
                for (auto* r : mPool) delete r;
                mPool.clear();
                delete[] buffer;
                return eErrorCodeNoMem;
            }
            mPool.push_back(record);
        }
        mInterfaces.clear();
        mSockets.clear();
    }
    mRecvBuffer = buffer;
    std::memset(mGroup, 0, sizeof(mGroup));
    std::strncpy(mGroup, group, sizeof(mGroup) - 1);
    mPort = port;
    return eErrorCodeSuccess;
}

// The thread has to be stopped first, since it reads into mRecvBuffer and polls the sockets
// without holding the lock. A second call finds null pointers and empty containers and has nothing
// left to release.
void SimpleBroadcast::close() {
    stop();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        closeAllSocketsLocked();
        for (auto* record : mPool) delete record;
        mPool.clear();
        for (auto& entry : mInterfaces) delete entry.second;
        mInterfaces.clear();
        mChanged = false;
    }
    delete[] mRecvBuffer;
    mRecvBuffer = nullptr;
}

const char* SimpleBroadcast::ip() { return mGroup; }

uint16_t SimpleBroadcast::port() { return mPort; }

// Brings mInterfaces in line with the list by copying, so the caller keeps its own records. The
// result is the pending flag and not only the effect of this call: it stays true until the receive
// thread has reopened the sockets. Null entries are skipped, and a null or empty list removes
// every interface.
bool SimpleBroadcast::setNetworkInterfaces(const NetworkInterfaceMap* list) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Returns a record to the pool zeroed, so its next user finds no old data.
    auto release = [this](_NetworkInterfaceInformation* record) {
        std::memset(record, 0, sizeof(*record));
        mPool.push_back(record);
    };
    auto takeCopy = [this](const std::string& name, const _NetworkInterfaceInformation* from) {
        // An empty pool means kMaxInterfaces records are in use, or that open has not run.
        if (mPool.empty()) return false;
        _NetworkInterfaceInformation* record = mPool.front();
        mPool.pop_front();
        std::memcpy(record, from, sizeof(*record));
        mInterfaces[name] = record;
        return true;
    };

    if (list == nullptr || list->empty()) {
        if (!mInterfaces.empty()) {
            for (auto& entry : mInterfaces) release(entry.second);
            mInterfaces.clear();
            mChanged = true;
        }
        return mChanged;
    }
    if (mInterfaces.empty()) {
        for (auto& entry : *list)
            if (entry.second != nullptr) takeCopy(entry.first, entry.second);
        mChanged = true;
        return mChanged;
    }

    NetworkInterfaceMap old;
    // Entries found in the new list move back from old to mInterfaces, so whatever remains in old
    // after the loop has vanished from the list.
    old.swap(mInterfaces);
    std::vector<std::pair<std::string, const _NetworkInterfaceInformation*>> added;
    for (auto& entry : *list) {
        if (entry.second == nullptr) continue;
        auto found = old.find(entry.first);
        if (found == old.end()) {
            added.emplace_back(entry.first, entry.second);
            continue;
        }
        _NetworkInterfaceInformation* record = found->second;
        const _NetworkInterfaceInformation* now = entry.second;
        // A surviving interface keeps its record, and only a difference in one of these four texts
        // asks for new sockets.
        if (CopyIfDifferent(record->ip, sizeof(record->ip), now->ip)) mChanged = true;
        if (CopyIfDifferent(record->netmask, sizeof(record->netmask), now->netmask)) mChanged = true;
        if (CopyIfDifferent(record->broadcast, sizeof(record->broadcast), now->broadcast)) mChanged = true;
        if (CopyIfDifferent(record->mac, sizeof(record->mac), now->mac)) mChanged = true;
        mInterfaces[entry.first] = record;
        old.erase(found);
    }
    if (!old.empty()) mChanged = true;
    // Vanished records go back before new ones are taken. With all kMaxInterfaces records in use,
    // replacing one interface by another works only in this order, because the newcomer takes the
    // record just released.
    for (auto& entry : old) release(entry.second);
    // An entry beyond the pool is dropped and so changes nothing: the same
    // over-long list again leaves the sockets as they are.
    for (auto& entry : added)
        if (takeCopy(entry.first, entry.second)) mChanged = true;
    return mChanged;
}

// Needs a prior open. The listener stays registered until stop, even if the receive thread ended
// by itself after an error, so a restart has to call stop first or gets eErrorCodeBusy.
int SimpleBroadcast::start(Listener* listener) {
    if (listener == nullptr) return eErrorCodeInvalid;
    if (mListener != nullptr) return eErrorCodeBusy;
    if (mRecvBuffer == nullptr) return eErrorCodeNotInitialized;
    mListener = listener;
    {
        // A new thread starts with no sockets of its own, so it opens them all.
        std::lock_guard<std::mutex> lock(mMutex);
        mChanged = true;
    }
    // Must be set before the launch, since recvTask leaves at once when it finds the flag false.
    mRunning = true;
    if (!ThreadLauncher::start(mRecvThread, [this] { recvTask(); })) {
        stop();
        return eErrorCodeNoMem;
    }
    return eErrorCodeSuccess;
}

// The thread sees the flag after its current poll or pause, so the join can take about waitMs or
// retryMs plus any running callback. A listener may call this from a callback: the thread cannot
// join itself, so in that case the join is left out and the task ends after the callback returns.
void SimpleBroadcast::stop() {
    mRunning = false;
    if (mRecvThread.joinable() && mRecvThread.get_id() != std::this_thread::get_id()) mRecvThread.join();
    mListener = nullptr;
}

// With an interface name the datagram leaves through that interface's socket, otherwise through
// the group socket. Returns 0 for no data, an error code when the socket is not open, and
// otherwise the socket's own result. The lock is held during the send so that the receive thread
// cannot delete the socket meanwhile.
int SimpleBroadcast::sendTo(const char* ifName, const char* data, int length, const char* host, uint16_t port) {
    if (data == nullptr || length < 1) return 0;
    std::lock_guard<std::mutex> lock(mMutex);
    if (ifName != nullptr && ifName[0] != '\0') {
        auto found = mSockets.find(ifName);
        if (found == mSockets.end()) return eErrorCodeNotExist;
        Socket* socket = found->second;
        int rc = socket->sendTo(data, length, host, port);
        if (rc != length) {
            std::fprintf(stderr, "[E] SimpleBroadcast: SEND FAILED: %s %s %u %s:%u %d %d\n", ifName,
                         socket->getIfName(), socket->getIfIndex(), host != nullptr ? host : "",
                         static_cast<unsigned>(port), length, rc);
            std::fflush(stderr);
        }
        return rc;
    }
    if (mGroupSocket == nullptr) return eErrorCodeNotInitialized;
    int rc = mGroupSocket->sendTo(data, length, host, port);
    if (rc != length) {
        std::fprintf(stderr, "[E] SimpleBroadcast: SEND FAILED: %s:%u %d %d\n", host != nullptr ? host : "",
                     static_cast<unsigned>(port), length, rc);
        std::fflush(stderr);
    }
    return rc;
}

// Takes the sender address in the form that onSimpleBroadcastRecv delivers it, so a listener can
// answer a datagram with the pointer and length it was given.
int SimpleBroadcast::sendTo(const char* ifName, const char* data, int length, const void* address,
                            uint32_t addressLength) {
    if (data == nullptr || length < 1) return 0;
    // The bound keeps the copy below inside the local address.
    if (address == nullptr || addressLength > sizeof(Socket::SocketAddr)) return eErrorCodeInvalid;
    Socket::SocketAddr to;
    std::memset(&to, 0, sizeof(to));
    std::memcpy(&to, address, addressLength);
    std::lock_guard<std::mutex> lock(mMutex);
    if (ifName != nullptr && ifName[0] != '\0') {
        auto found = mSockets.find(ifName);
        if (found == mSockets.end()) return eErrorCodeNotExist;
        Socket* socket = found->second;
        int rc = socket->sendTo(data, length, to, addressLength);
        if (rc != length) {
            std::fprintf(stderr, "[E] SimpleBroadcast: SEND FAILED: %s %s %u %d %d\n", ifName, socket->getIfName(),
                         socket->getIfIndex(), length, rc);
            std::fflush(stderr);
        }
        return rc;
    }
    if (mGroupSocket == nullptr) return eErrorCodeNotInitialized;
    int rc = mGroupSocket->sendTo(data, length, to, addressLength);
    if (rc != length) {
        std::fprintf(stderr, "[E] SimpleBroadcast: SEND FAILED: %d %d\n", length, rc);
        std::fflush(stderr);
    }
    return rc;
}

// Unlike sendTo, treats missing data as an error. Both lookups are needed because records and
// sockets change at different times: after setNetworkInterfaces a new interface has a record but
// no socket until the receive thread has opened it.
int SimpleBroadcast::broadcast(const char* ifName, const char* data, int length) {
    if (ifName == nullptr || ifName[0] == '\0' || data == nullptr || length < 1) return eErrorCodeInvalid;
    std::lock_guard<std::mutex> lock(mMutex);
    auto record = mInterfaces.find(ifName);
    auto found = mSockets.find(ifName);
    if (record == mInterfaces.end() || found == mSockets.end()) return eErrorCodeNotExist;
    Socket* socket = found->second;
    const char* address = record->second->broadcast;
    int rc = socket->sendTo(data, length, address, mPort);
    if (rc != length) {
        std::fprintf(stderr, "[E] SimpleBroadcast: BROADCAST FAILED: %s %s %u %s:%u %d %d\n", ifName,
                     socket->getIfName(), socket->getIfIndex(), address, static_cast<unsigned>(mPort), length, rc);
        std::fflush(stderr);
    }
    return rc;
}

int SimpleBroadcast::multicast(const char* ifName, const char* data, int length) {
    if (ifName == nullptr || ifName[0] == '\0' || data == nullptr || length < 1) return eErrorCodeInvalid;
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mSockets.find(ifName);
    if (found == mSockets.end()) return eErrorCodeNotExist;
    Socket* socket = found->second;
    int rc = socket->sendTo(data, length, mGroup, mPort);
    if (rc != length) {
        std::fprintf(stderr, "[E] SimpleBroadcast: MULTICASE FAILED: %s %s %u %s:%u %d %d\n", ifName,
                     socket->getIfName(), socket->getIfIndex(), mGroup, static_cast<unsigned>(mPort), length, rc);
        std::fflush(stderr);
    }
    return rc;
}

// Each step runs only if those before it succeeded, so rc keeps the first error and the
// half-configured socket is deleted. On success the caller owns the Socket behind the untyped
// pointer and releases it with closeMulticastSocket.
int SimpleBroadcast::openMulticastSocket(const char* ifAddress, uint16_t port, const char* group, void** socket) {
    if (port == 0 || group == nullptr || std::strlen(group) <= 6 || socket == nullptr) return eErrorCodeInvalid;
    Socket* s = new (std::nothrow) Socket();
    if (s == nullptr) return eErrorCodeNoMem;
    bool given = AddressGiven(ifAddress);
    int rc = s->open(Socket::eAddressFamilyIPv4, Socket::eSocketTypeDatagram, Socket::eProtocolDefault, -1);
    // Has to come before bind, because the interface sockets and the group socket all use the same
    // port.
    if (rc == 0) rc = s->setReuseAddrFlag(true);
    if (rc == 0) rc = s->setNoSigPipeFlag(true);
    if (rc == 0) rc = s->setNonblockFlag(true);
    if (rc == 0) rc = given ? s->bind(ifAddress, port) : s->bind(port);
    // The group socket is not tied to one interface; packet information is what tells which one a
    // datagram arrived on.
    if (rc == 0) rc = s->setPacketInfoFlag(true);
    if (rc == 0) rc = s->setBroadcastFlag(true);
    if (rc == 0) rc = s->setMulticastLoop(false);
    // A TTL of 1 keeps multicasts within the local network, as routers do not forward them.
    if (rc == 0) rc = s->setMulticastTtl(1);
    if (rc == 0 && given) rc = s->setMulticastIf(ifAddress);
    if (rc == 0) rc = s->addMembership(group, given ? ifAddress : nullptr);
    if (rc != 0) {
        delete s;
        return rc;
    }
    *socket = s;
    return eErrorCodeSuccess;
}

void SimpleBroadcast::closeMulticastSocket(void* socket) {
    if (socket == nullptr) return;
    Socket* s = static_cast<Socket*>(socket);
    s->shutdown();
    s->close();
    delete s;
}

// The caller must hold mMutex. Socket pointers copied out earlier are dangling afterwards, which
// is why recvTask resets its local copies right after this call.
void SimpleBroadcast::closeAllSocketsLocked() {
    closeMulticastSocket(mGroupSocket);
    mGroupSocket = nullptr;
    for (auto& entry : mSockets) closeMulticastSocket(entry.second);
    mSockets.clear();
}

void SimpleBroadcast::pause(int ms) {
    // sleep_for resumes after a signal with the time that is left.
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SimpleBroadcast::setTiming(const Timing& timing) { mTiming = timing; }

// Body of the receive thread. Each round first reopens the sockets if the interface list changed,
// then polls them and passes datagrams to the listener. Every way out after onSimpleBroadcastBegin
// calls onSimpleBroadcastEnd, so a listener can rely on the pair.
void SimpleBroadcast::recvTask() {
    Logger* log = Logger::SharedInstance();
    // A local copy, because stop called from a callback clears mListener while this task still has
    // to report its end.
    Listener* listener = mListener;
    listener->onSimpleBroadcastBegin(this);
    if (!mRunning) {
        listener->onSimpleBroadcastEnd(this);
        return;
    }

    // Local copies allow polling and reading without the lock, so senders are not held up during a
    // wait. They stay valid because sockets are replaced only on this thread.
    Socket* sockets[kMaxInterfaces] = {};
    int fds[kMaxInterfaces];
    int count = 0;
    int groupFd = -1;
    Socket* groupSocket = nullptr;
    char* buffer = mRecvBuffer;

    while (mRunning) {
        bool wait = true;
        {
            std::unique_lock<std::mutex> lock(mMutex);
            if (!mChanged) {
                lock.unlock();
                // Without interfaces there is no poll; the loop just pauses and looks again for a
                // new list.
                if (groupFd < 0 || count == 0) wait = false;
            } else {
                closeAllSocketsLocked();
                count = 0;
                groupFd = -1;
                groupSocket = nullptr;
                int failure = 0;
                for (auto& entry : mInterfaces) {
                    _NetworkInterfaceInformation* record = entry.second;
                    void* opened = nullptr;
                    int rc = openMulticastSocket(record->ip, mPort, mGroup, &opened);
                    if (rc != 0) {
                        log->error("SimpleBroadcast: OPEN MULTICAST SOCKET FAILED: %s %s:%u %s", entry.first.c_str(),
                                   record->ip, static_cast<unsigned>(mPort), mGroup);
                        // The loop goes on after a failure so that each failing interface is
                        // logged; the listener gets the last code.
                        failure = rc;
                        continue;
                    }
                    Socket* s = static_cast<Socket*>(opened);
                    s->setIfName(entry.first.c_str());
                    mSockets[entry.first] = s;
                    if (count < kMaxInterfaces) {
                        sockets[count] = s;
                        fds[count] = s->readFd();
                        ++count;
                    }
                }
                if (failure != 0) {
                    // Interfaces are opened all or none. mChanged stays true, so the next round
                    // after the pause tries the whole set again, and until then named sends return
                    // eErrorCodeNotExist.
                    for (auto& entry : mSockets) closeMulticastSocket(entry.second);
                    mSockets.clear();
                    count = 0;
                    // Callbacks run unlocked, since a listener that sends or sets interfaces from
                    // one would otherwise block on the mutex this thread holds.
                    lock.unlock();
                    listener->onSimpleBroadcastOpenSocketFailed(this, failure);
                    pause(mTiming.retryMs);
                    continue;
                }
                void* opened = nullptr;
                int rc = openMulticastSocket(nullptr, mPort, mGroup, &opened);
                if (rc != 0) {
                    log->error("SimpleBroadcast: OPEN MULTICAST SOCKET FAILED: :%u %s %d", static_cast<unsigned>(mPort),
                               mGroup, rc);
                    lock.unlock();
                    listener->onSimpleBroadcastOpenSocketFailed(this, rc);
                    pause(mTiming.retryMs);
                    continue;
                }
                groupSocket = static_cast<Socket*>(opened);
                mGroupSocket = groupSocket;
                groupFd = groupSocket->readFd();
                // Cleared only once every socket is open; each failure path above leaves it set
                // and so leads to a retry.
                mChanged = false;
                lock.unlock();
                listener->onSimpleBroadcastSocketOpened(this);
                if (count == 0) wait = false;
            }
        }
        if (!wait) {
            pause(mTiming.retryMs);
            continue;
        }

        pollfd waits[kMaxInterfaces + 1];
        // Slot 0 is the group socket and slot i + 1 belongs to sockets[i]: with two interfaces
        // there are three entries, and sockets[1] is waits[2].
        waits[0] = {groupFd, POLLIN, 0};
        for (int i = 0; i < count; ++i) waits[i + 1] = {fds[i], POLLIN, 0};
        // The timeout also limits how long a stop or a changed interface list goes unnoticed on a
        // quiet network.
        int ready = ::poll(waits, static_cast<nfds_t>(count + 1), mTiming.waitMs);
        if (ready < 0) {
            int error = errno;
            if (error == EINTR) continue;
            log->error("SimpleBroadcast: RECV THREAD ERROR. (%d)", error);
            listener->onSimpleBroadcastError(this, eErrorCodeFault);
            listener->onSimpleBroadcastEnd(this);
            return;
        }
        if (ready == 0) continue;
        if (!mRunning) break;

        // Any event counts, not just POLLIN, so that an error condition is fetched by the receive
        // call instead of waking poll again and again.
        if (waits[0].revents != 0) {
            uint32_t ifIndex = 0;
            char ifName[64] = {};
            Socket::SocketAddr from;
            std::memset(&from, 0, sizeof(from));
            uint32_t fromLength = kSenderAddressCapacity;
            // recvMsg reports an empty datagram and a failing call alike; only
            // the failure leaves a system error behind.
            errno = 0;
            int n = groupSocket->recvMsg(buffer, kMaxDatagram, ifIndex, ifName, from, fromLength);
            // Saved at once, because logging and callbacks may overwrite errno.
            int error = errno;
            if (n > 0) {
                // Terminates the data for listeners that read it as text, which requires
                // kReceiveBufferSize to be larger than kMaxDatagram.
                buffer[n] = '\0';
                // The one buffer serves all sockets, so the data is valid only until the callback
                // returns.
                listener->onSimpleBroadcastRecv(this, buffer, n, ifIndex, ifName, &from, fromLength);
            } else if (error == 0) {
                // Anyone on the network can send an empty datagram to the group,
                // so it must not end reception.
                log->error("SimpleBroadcast: MULTICAST SOCKET ERROR. (EOF)");
                listener->onSimpleBroadcastError(this, eErrorCodeEof);
            } else if (!WouldBlock(error)) {
                log->error("SimpleBroadcast: MULTICAST SOCKET ERROR. (%d)", n);
                listener->onSimpleBroadcastError(this, n);
                // A real error on the group socket ends the thread, while mRunning and mListener
                // keep their values until stop is called.
                listener->onSimpleBroadcastEnd(this);
                return;
            }
        }
        for (int i = 0; i < count; ++i) {
            if (waits[i + 1].revents == 0) continue;
            Socket::SocketAddr from;
            std::memset(&from, 0, sizeof(from));
            uint32_t fromLength = kSenderAddressCapacity;
            errno = 0;
            int n = sockets[i]->recvFrom(buffer, kMaxDatagram, from, fromLength);
            int error = errno;
            if (n > 0) {
                buffer[n] = '\0';
                listener->onSimpleBroadcastRecv(this, buffer, n, sockets[i]->getIfIndex(), sockets[i]->getIfName(),
                                                &from, fromLength);
            } else if (n == 0) {
                log->error("SimpleBroadcast: MULTICAST SOCKET ERROR. (EOF)");
                listener->onSimpleBroadcastError(this, eErrorCodeEof);
            } else if (!WouldBlock(error)) {
                log->error("SimpleBroadcast: MULTICAST SOCKET ERROR. (%d)", n);
                listener->onSimpleBroadcastError(this, n);
                break;
            }
        }
    }
    listener->onSimpleBroadcastEnd(this);
}

}  // namespace VXP
