#pragma once
/*
 * libvykuvc: the device's USB port as the laptop's webcam and touch screen.
 *
 * What it is: the start and stop of the composite gadget (the function list
 * /tmp/.usb_config and the gadget script), the UVC camera on /dev/video12
 * (request handling, probe and commit, MJPEG streaming of the newest pushed
 * JPEG, rescaled through the media kit when the host asks another size) and
 * HID multi-touch reports on the descriptor the caller gives.
 *
 * Threads: init and close run on the caller's thread and block (gadget
 * restart, up to ~10 s of node polling, 2 s after a full close). The library
 * then runs three threads of its own: the UVC listener `vyk_uvc_listen`
 * (pinned to CPU gCore % 4; answers the host, calls the resolution callback,
 * fills the video buffers), the rescale worker "transcode_wk" (the only
 * thread that touches media-kit objects) and, from the first touch on, the
 * touch consumer (writes the reports; lives until the process ends).
 * vyk_uvc_enqueue_frame and hidg_multi_touch_paint may be called from any
 * thread and never wait for the listener or the consumer.
 *
 * The resolution callback runs on the listener thread at every commit,
 * outside the library's locks; it must not call vyk_uvc_close (which joins
 * that thread) and should return quickly (the host waits for the commit).
 *
 * Results are small integers (see each call). Log lines read
 * "[uvc_app][routine]:text" on standard error, filtered by uvc_app_log_level
 * (0 errors .. 3 debug).
 *
 * Fields and globals that more than one thread writes are atomics of the
 * same size and layout as the plain integers (std::atomic in C++, _Atomic in
 * C); everything else belongs to the thread that the comments name.
 */
#include <linux/usb/video.h>
#include <linux/videodev2.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <atomic>
#define VYK_ATOMIC(T) std::atomic<T>
extern "C" {
#else
#include <stdatomic.h>
#define VYK_ATOMIC(T) _Atomic T
#endif

/* ---- Records ---------------------------------------------------------- */

/* One frame size of the camera's MJPEG format; intervals in 100 ns, the list
 * ending at the first 0. A frame list ends at an entry of width 0. */
typedef struct vyk_uvc_frame_info {
    uint32_t width;
    uint32_t height;
    uint32_t intervals[8];
} vyk_uvc_frame_info;

/* Passed to the resolution callback at each commit. */
typedef struct vyk_uvc_resolution_info {
    uint32_t kind;   /* 1: the host committed a format */
    uint32_t width;
    uint32_t height;
    uint32_t fps;    /* 10,000,000 / the committed interval; 0 for interval 0 */
    uint32_t fourcc; /* "MJPG" */
    uint32_t reserved[8];
} vyk_uvc_resolution_info;

typedef void (*vyk_uvc_resolution_cb)(const vyk_uvc_resolution_info* info, void* user);

struct vyk_uvc_buffer {
    struct v4l2_buffer buf;
    void* start;   /* the mapping of the driver's buffer */
    size_t length;
};

struct vyk_uvc_error_code {
    int length; /* 0 before the first control request, then 1 */
    uint8_t code;
};

/* One per successful open of the video node; `udev` is the current one. The
 * library never frees a record (an earlier listener may still use it). */
struct vyk_uvc_device {
    int fd;
    VYK_ATOMIC(int) streaming; /* 1 while buffers are queued and the node streams */
    char devname[256];
    struct uvc_streaming_control probe;
    struct uvc_streaming_control commit;
    int control_selector; /* of the last streaming SET_CUR: 0, 1 probe, 2 commit */
    struct vyk_uvc_error_code error_code;
    uint16_t brightness;
    int io_method; /* 0 memory-mapped (the one used), 1 user pointers */
    struct vyk_uvc_buffer* buffers;
    uint32_t buffer_count;
    uint32_t fcc;
    uint32_t width;
    uint32_t height;
    int bulk;
    VYK_ATOMIC(uint32_t) imgsize; /* bytes of the current frame */
    uint8_t* imgdata;             /* 4,147,200 bytes */
    int mult;
    int burst;
    int maxpkt;
    int speed;
    int buffers_queued;
    uint64_t qbuf_count;
    uint64_t dqbuf_count;
    VYK_ATOMIC(uint32_t) target_width; /* committed by the host */
    VYK_ATOMIC(uint32_t) target_height;
    VYK_ATOMIC(uint32_t) source_width; /* of the first frame pushed after streaming started */
    VYK_ATOMIC(uint32_t) source_height;
    VYK_ATOMIC(int) frame_ready;   /* a frame has been taken since streaming started */
    VYK_ATOMIC(int) scaled;        /* frames go through the rescale pipeline */
    VYK_ATOMIC(int) source_driven; /* a resolution callback was registered at the last commit */
};

/* A one-image mailbox with a sequence number. */
typedef struct frame_slot {
    uint8_t* buf;
    uint64_t capacity;
    uint64_t size; /* 0: none */
    uint32_t width;
    uint32_t height;
    uint32_t seq; /* + 1 on every write */
    uint32_t stop;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
} frame_slot;

/* One touch contact. */
typedef struct mt_point {
    uint8_t contacts_in_frame; /* contacts of its touch frame; 0 counts as 1 */
    uint8_t contact_id;
    uint32_t action; /* 2 or more: touching */
    double x;        /* 0.0 .. 1.0 of the screen */
    double y;
} mt_point;

#define RING_MT_SIZE 256

typedef struct ring_mt {
    mt_point points[RING_MT_SIZE];
    uint16_t head;  /* the oldest point */
    uint16_t tail;  /* the next free slot */
    uint16_t count; /* 0 .. 256 */
    uint32_t stop;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
} ring_mt;

typedef struct QueueNode {
    uint64_t value;
    struct QueueNode* next;
} QueueNode;

typedef struct Queue {
    QueueNode* front;
    QueueNode* rear;
    int32_t count;
} Queue;

/* ---- State and settings ------------------------------------------------ */

/* 0 closed, 1 initialising, 2 listener running. */
extern VYK_ATOMIC(int32_t) vyk_uvc_stat;
extern struct vyk_uvc_device* udev;
extern int enable_minilog;    /* minilogger is not built in: lines stay on stderr */
extern int uvc_app_log_level; /* 3 */
extern struct v4l2_event vyk_uvcEnents; /* the last event the listener took */
extern uint32_t g_bkImageSize;
extern pthread_t uvc_thread;
extern uint32_t gFrameCount; /* frames taken in source-driven mode */

/* From /userdata/vykuvc_config (vyk_uvc_read_config). */
extern VYK_ATOMIC(int) gBulk;
extern VYK_ATOMIC(int) gMult;
extern VYK_ATOMIC(int) gBurst;
extern VYK_ATOMIC(int) gBufQueue;
extern VYK_ATOMIC(int) gVideoSleep; /* ns after each queued buffer when positive */
extern VYK_ATOMIC(int) gCore;
extern VYK_ATOMIC(int) TouchDebug;
extern VYK_ATOMIC(int) gVdecChn;
extern VYK_ATOMIC(int) gVpssGrp;
extern VYK_ATOMIC(int) gVencChn;
extern VYK_ATOMIC(int) gMjpegQfactor;
extern VYK_ATOMIC(int) gQueueLimit; /* read and logged only, as the four below */
extern VYK_ATOMIC(long) gToolong;
extern VYK_ATOMIC(int) gDebug;
extern VYK_ATOMIC(int) gWhileSleep;
extern VYK_ATOMIC(int) default_resolution;

/* HID output. */
extern VYK_ATOMIC(int) gHID_FD; /* -1 until the first paint */
extern Queue* q_imgdata;
extern long gPreNsec;

/* ---- Start, stop, configuration ------------------------------------------ */

/* mode 0 camera and audio, 1 camera only, 2 audio only; mic 1: the audio
 * function with microphone; res_mode non-zero: 1080p and 720p offered.
 * 0 started; 1 video node not ready or listener not created. */
int vyk_usbg_init_res(uint8_t mode, uint8_t mic, int res_mode);
int vyk_usbg_init(uint8_t mode, uint8_t mic);
int vyk_uvc_init(void);
/* Full stop; the gadget list gets its function words back. 0. */
int vyk_uvc_close(void);
/* Stop for a mode (nothing stops for mode 2); the list keeps its words. 0. */
int vyk_usbg_close(uint8_t mode);
/* 0 copied; 1 library closed. */
int vyk_uvc_events_query(struct v4l2_event* event);
/* 0 read; 1 file missing. */
int vyk_uvc_read_config(void);
/* A null callback clears the registration. 0. */
int vyk_uvc_register_resolution_cb(vyk_uvc_resolution_cb cb, void* user);
uint32_t string_to_int(const char* text);
uint64_t string_to_long(const char* text);

/* ---- Frames ----------------------------------------------------------- */

/* 2 bad arguments (null, 0 or more than 4,147,200 bytes); 1 not running;
 * 0 taken or dropped. The image is copied before the call returns. */
int vyk_uvc_enqueue_frame(const void* jpeg, uint32_t size);
/* The listener's fill of one buffer, under the frame lock. */
void uvc_video_fill_buffer(struct vyk_uvc_device* dev, struct v4l2_buffer* buf);
/* 0 found; -1 not found. */
int jpeg_parse_sof(const uint8_t* data, uint64_t size, uint16_t* width, uint16_t* height);

/* ---- Rescale pipeline ---------------------------------------------------- */

int frame_slot_init(frame_slot* slot, uint64_t capacity);
void frame_slot_destroy(frame_slot* slot);
int frame_slot_try_write(frame_slot* slot, const void* data, uint64_t length, uint32_t width, uint32_t height);
int frame_slot_wait_new(frame_slot* slot, uint32_t last_seq, void* out, uint64_t out_capacity, uint64_t* length,
                        uint32_t* width, uint32_t* height, uint32_t* seq);
int frame_slot_peek(frame_slot* slot, void* out, uint64_t out_capacity, uint64_t* length, uint32_t* width,
                    uint32_t* height);

int transcode_init(uint32_t src_width, uint32_t src_height);
void transcode_deinit(void);
int transcode_set_target(uint32_t src_width, uint32_t src_height, uint32_t dst_width, uint32_t dst_height);
int transcode_set_mode(uint32_t mode);
void transcode_set_input_resolution(uint32_t width, uint32_t height);
int transcode_submit_frame(const void* data, uint64_t length);
int transcode_peek_output(void* out, uint64_t capacity, uint64_t* length, uint32_t* width, uint32_t* height);
int transcode_is_available(void);
void transcode_set_chn_ids(int vdec, int vpss, int venc);
void transcode_set_jpeg_qfactor(int q);

/* ---- HID multi-touch ------------------------------------------------------ */

int hidg_multi_touch_paint(int fd, uint32_t action, uint8_t contacts_in_frame, uint8_t contact_id, double x,
                           double y);
/* 52 written; 1 write failed. n is taken as at most 5. */
long hidg_multi_touch_send(const mt_point* points, int n);
int ring_mt_init(ring_mt* ring);
int ring_mt_destroy(ring_mt* ring);
int ring_mt_push_one(ring_mt* ring, const mt_point* point);
uint32_t ring_mt_push_frame(ring_mt* ring, const mt_point* points, uint16_t n);
uint16_t ring_mt_pop_frame_wait(ring_mt* ring, mt_point* out, uint16_t max);
void initQueue(Queue* queue);
int isQueueEmpty(Queue* queue);
int32_t enqueue(Queue* queue, uint64_t value);
uint64_t dequeue(Queue* queue);
int64_t TimeDiff(void);

#ifdef __cplusplus
}
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && std::atomic<int32_t>::is_always_lock_free,
              "atomic fields keep the layout of plain integers");
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "atomic fields keep the layout");
static_assert(sizeof(std::atomic<long>) == sizeof(long), "atomic fields keep the layout");
static_assert(sizeof(struct uvc_streaming_control) == 34, "UVC 1.1 probe and commit block");
#endif
