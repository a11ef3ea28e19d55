// Start and stop of the gadget: the function list /tmp/.usb_config, the
// gadget script, the video node and the device record.
//
// Init and close run on the caller's thread. The list is edited with sed
// (argument vectors, the list's path an argument of its own) and lines are
// appended in-process, so the device root never becomes shell text. A close
// joins the listener before it takes the node's buffers away: the listener
// may still be filling one when the state leaves 2.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/command_runner.h"
#include "common/device_path.h"
#include "gadget/uvc/uvc_internal.h"
#include "platform/v4l2/v4l2.h"

extern "C" {
std::atomic<int32_t> vyk_uvc_stat{0};
vyk_uvc_device* udev = nullptr;
uint32_t g_bkImageSize = 0;
pthread_t uvc_thread;
Queue* q_imgdata = nullptr;
}

namespace vykuvc {
namespace {

constexpr const char* kUsbConfig = "/tmp/.usb_config";
constexpr const char* kGadgetScript = "/etc/init.d/S40usbdevice.sh";
constexpr const char* kVideoNode = "/dev/video12";
constexpr const char* kBackgroundImage = "/usr/share/Kivo/bkscreen720.jpg";

std::mutex gCallbackMutex;
vyk_uvc_resolution_cb gCallback = nullptr;  // guarded by gCallbackMutex
void* gCallbackUser = nullptr;

bool gListenerJoinable = false;  // init and close run on the caller's thread only

// Every record stays reachable: the library never frees one.
std::vector<vyk_uvc_device*>& Records() {
    static auto* records = new std::vector<vyk_uvc_device*>();
    return *records;
}

void Sed(const std::string& expression) {
    kivo::RunCommand({"sed", "-i", expression, kivo::DevicePath(kUsbConfig)});
}

// As "echo word >> list": the file is created when missing.
void Append(const char* line) {
    FILE* f = std::fopen(kivo::DevicePath(kUsbConfig).c_str(), "a");
    if (f == nullptr) return;
    std::fprintf(f, "%s\n", line);
    std::fclose(f);
}

void ReplaceLine(const char* word, const char* line) {
    Sed(std::string("/") + word + "/d");
    Append(line);
}

void RestartGadget() { kivo::RunCommand({kivo::DevicePath(kGadgetScript), "restart"}); }

// The edits of an init; `mode` 1 wants no audio, 2 no camera.
void ConfigureGadget(const char* fn, uint8_t mode, uint8_t mic, int resMode, bool withAudioAndResMode) {
    Log(kLogDebug, fn, "restart usb-gadget...");
    Sed("s/usb_acm_en/#usb_acm_en/g");
    Sed("s/usb_adb_en/#usb_adb_en/g");
    if (withAudioAndResMode && mode != 1) {
        if (mic == 1) {
            ReplaceLine("usb_uac1_mic_en", "usb_uac1_mic_en");
        } else {
            ReplaceLine("usb_uac1_en", "usb_uac1_en");
        }
    }
    if (mode != 2) ReplaceLine("usb_uvc_en", "usb_uvc_en");
    if (withAudioAndResMode) ReplaceLine("^uvc_res_mode=", resMode != 0 ? "uvc_res_mode=1" : "uvc_res_mode=0");
    RestartGadget();
}

void RestoreGadget(const char* fn) {
    Log(kLogDebug, fn, "recovery usb gadget configure...");
    for (const char* e : {"s/#usb_acm_en/usb_acm_en/g", "s/#usb_adb_en/usb_adb_en/g", "/usb_uvc_en/d", "/usb_uac1_en/d",
                          "/usb_uac1_mic_en/d", "/^uvc_res_mode=/d"}) {
        Sed(e);
    }
    RestartGadget();
}

vyk_uvc_device* uvc_open(const std::string& devname) {
    const int fd = kivo::v4l2::Open(devname.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        const int e = errno;
        UVC_LOG(kLogError, "UVC: device open failed (%s): %s (%d).", devname.c_str(), std::strerror(e), e);
        return nullptr;
    }
    v4l2_capability cap;
    std::memset(&cap, 0, sizeof(cap));
    if (kivo::v4l2::Ioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) {
        const int e = errno;
        UVC_LOG(kLogError, "UVC: unable to query uvc device: %s (%d)", std::strerror(e), e);
        kivo::v4l2::Close(fd);
        return nullptr;
    }
    if ((cap.capabilities & V4L2_CAP_VIDEO_OUTPUT) == 0) {
        UVC_LOG(kLogError, "UVC: %s is no video output device", devname.c_str());
        kivo::v4l2::Close(fd);
        return nullptr;
    }
    auto* dev = new vyk_uvc_device();
    Records().push_back(dev);
    dev->fd = fd;
    std::snprintf(dev->devname, sizeof(dev->devname), "%s", devname.c_str());
    udev = dev;
    UVC_LOG(kLogInfo, "uvc device is %s on bus %s", reinterpret_cast<const char*>(cap.card),
            reinterpret_cast<const char*>(cap.bus_info));
    UVC_LOG(kLogDebug, "uvc open succeeded, file descriptor = %d", fd);
    return dev;
}

void LoadBackground(const char* fn, vyk_uvc_device* dev) {
    FILE* f = std::fopen(kivo::DevicePath(kBackgroundImage).c_str(), "rb");
    uint32_t size = kMaxImage;
    if (f != nullptr) {
        std::fseek(f, 0, SEEK_END);
        const long length = std::ftell(f);
        std::fseek(f, 0, SEEK_SET);
        size = length > 0 ? static_cast<uint32_t>(length) : 0;
        g_bkImageSize = size;
        Log(kLogDebug, fn, "Load image size: %d", static_cast<int>(size));
    }
    dev->imgdata = new (std::nothrow) uint8_t[kMaxImage]();
    if (dev->imgdata == nullptr) {
        Log(kLogError, fn, "***Unable to allocate memory for MJPEG image");
        size = 0;
    } else if (f != nullptr) {
        const size_t got = std::fread(dev->imgdata, 1, kMaxImage, f);
        (void)got;  // only the length seeds the negotiation; the picture is never sent
    }
    if (f != nullptr) std::fclose(f);
    dev->imgsize = size;
}

// Steps 1 to 9 of a start; `full` is the camera-and-audio variant.
int Start(const char* fn, uint8_t mode, uint8_t mic, int resMode, bool full) {
    vyk_uvc_read_config();
    const vyk_uvc_frame_info* frames = resMode != 0 ? kFullFrames : kReducedFrames;
    SetCurrentFrames(frames);
    vyk_uvc_stat = 1;
    default_resolution = 0;  // the file's value never picks the initial size
    if (q_imgdata == nullptr) q_imgdata = new Queue();
    initQueue(q_imgdata);

    ConfigureGadget(fn, mode, mic, resMode, full);

    const std::string node = kivo::DevicePath(kVideoNode);
    vyk_uvc_device* dev = nullptr;
    for (int attempt = 0; attempt < kNodeOpenTries && dev == nullptr; ++attempt) {
        dev = uvc_open(node);
        if (dev == nullptr) SleepMs(Timing::sNodeRetryMs);
    }
    if (dev == nullptr) {
        Log(kLogError, fn, "UVC: %s not ready after retries, give up", kVideoNode);
        return 1;
    }

    dev->buffer_count = static_cast<uint32_t>(gBufQueue.load());
    dev->fcc = V4L2_PIX_FMT_MJPEG;
    dev->io_method = 0;
    dev->width = frames[0].width;
    dev->height = frames[0].height;
    dev->imgsize = dev->width * dev->height * 2;
    dev->mult = gMult;
    dev->bulk = gBulk;
    dev->burst = gBurst;
    dev->speed = 3;
    dev->maxpkt = dev->bulk ? 512 : 1024;
    Log(kLogDebug, fn, "reolution:%d, FORMAT %d, width%d ", 0, 1, static_cast<int>(dev->width));
    LoadBackground(fn, dev);

    uvc_events_init(dev);

    transcode_set_chn_ids(gVdecChn, gVpssGrp, gVencChn);
    if (gMjpegQfactor >= 1) transcode_set_jpeg_qfactor(gMjpegQfactor);
    if (transcode_init(1920, 1080) == 0) {
        transcode_set_mode(0);
    } else {
        Log(kLogError, fn, "transcode_init failed; scale path will be empty (bypass still works)");
    }

    if (pthread_create(&uvc_thread, nullptr, vyk_uvc_listen, dev) != 0) return 1;
    gListenerJoinable = true;
    Log(kLogDebug, fn, " create thread successed");
    return 0;
}

// Steps 1 to 3 of a close: the listener stops, then the stream and the node.
void StopCamera(const char* fn) {
    vyk_uvc_stat = 0;
    SleepMs(Timing::sCloseSettleMs);
    Log(kLogInfo, fn, "disable virtual UVC camera");
    if (gListenerJoinable) {
        pthread_join(uvc_thread, nullptr);
        gListenerJoinable = false;
    }
    vyk_uvc_device* dev = udev;
    if (dev != nullptr && dev->fd >= 0) {
        if (dev->streaming == 1) {
            uvc_video_stream_off(dev);
            dev->streaming = 0;
        }
        kivo::v4l2::Close(dev->fd);
        dev->fd = -1;
    }
    transcode_deinit();
}

}  // namespace

void ReadResolutionCallback(vyk_uvc_resolution_cb* cb, void** user) {
    std::lock_guard<std::mutex> lock(gCallbackMutex);
    *cb = gCallback;
    *user = gCallbackUser;
}

}  // namespace vykuvc

using namespace vykuvc;

extern "C" {

int vyk_usbg_init_res(uint8_t mode, uint8_t mic, int res_mode) { return Start(__func__, mode, mic, res_mode, true); }

int vyk_usbg_init(uint8_t mode, uint8_t mic) { return Start("vyk_usbg_init_res", mode, mic, 1, true); }

int vyk_uvc_init(void) { return Start(__func__, 1, 0, 1, false); }

int vyk_uvc_close(void) {
    StopCamera(__func__);
    RestoreGadget(__func__);
    SleepMs(Timing::sCloseRestartMs);
    return 0;
}

int vyk_usbg_close(uint8_t mode) {
    if (mode != 2) StopCamera(__func__);
    UVC_LOG(kLogDebug, "recovery usb gadget configure...");
    Sed("/^uvc_res_mode=/d");
    return 0;
}

int vyk_uvc_register_resolution_cb(vyk_uvc_resolution_cb cb, void* user) {
    {
        std::lock_guard<std::mutex> lock(gCallbackMutex);
        gCallback = cb;
        gCallbackUser = cb != nullptr ? user : nullptr;
    }
    UVC_LOG(kLogInfo, "resolution callback %s", cb != nullptr ? "registered" : "cleared");
    return 0;
}

}  // extern "C"
