/*
 * vykresmp, the audio-rate shim. Placed ahead of the media kit in the main
 * program's process (a preload set up by its start script), it defines five of
 * the kit's audio-input calls, records what the program asked for, and
 * forwards each to the kit's own function (the next definition after this
 * object). The bridge's I2S card runs at the laptop's rate, 44100 or 48000 Hz,
 * while the program opens the input once at fixed attributes: when the
 * bridge's rate file reads 44100 at SetPubAttr the card is opened at 44100,
 * and when the rate changes while a channel is followed the input is
 * restarted at the new card rate, resampling to the rate the program expects.
 *
 * Threads: the program's threads call the five functions; one monitor thread,
 * started by the first followed EnableChn, polls the rate file and restarts the
 * input. It is detached at creation and never stopped: it touches only this
 * file's process-wide state, which is never torn down, and lives until the
 * process ends. g_lock guards the state and a restart runs entirely under
 * it, so a program call that passes through here waits for a restart. The
 * kit's own EnableChn runs before the lock is taken, the other forwarded calls
 * after it is released. Log lines have their own lock, taken inside g_lock
 * and never around it.
 *
 * Environment, read at the first call: VYKRESMP_DISABLE (set: forward only),
 * VYKRESMP_SYSFS (the rate file), VYKRESMP_LOG (the log file; empty: none).
 *
 * Links only the C library: the program's own libraries cannot be assumed.
 */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "gadget/resmp/rate.h"
#include "platform/mediakit/mediakit.h"

#ifndef VYKRESMP_POLL_MS
#define VYKRESMP_POLL_MS 500
#endif

#define EXPORT __attribute__((visibility("default")))

#define DEFAULT_RATE_FILE "/sys/bus/i2c/devices/2-002b/audio_rate"
#define DEFAULT_LOG_FILE "/userdata/vykresmp.log"

#ifdef VYKRESMP_TEST_PACING
/* Test build: a scenario program may define this to pace the monitor; it is
 * called before each reading of the rate file, outside the lock. */
extern void vykresmp_test_before_reading(void) __attribute__((weak, visibility("default")));
#endif

/* ---- The kit's own functions --------------------------------------------- */

typedef int32_t (*SetPubAttrFn)(int32_t, const MkAioAttr*);
typedef int32_t (*DevFn)(int32_t);
typedef int32_t (*ChnFn)(int32_t, int32_t);
typedef int32_t (*SetChnParamFn)(int32_t, int32_t, const MkAiChnParam*);
typedef int32_t (*EnableReSmpFn)(int32_t, int32_t, uint32_t);

enum {
    F_SET_PUB_ATTR,
    F_ENABLE,
    F_DISABLE,
    F_ENABLE_CHN,
    F_DISABLE_CHN,
    F_SET_CHN_PARAM,
    F_ENABLE_RESMP,
    F_COUNT
};

static const struct {
    const char* name;
    int required; /* missing: the shim only forwards */
} kReal[] = {
    {"RK_MPI_AI_SetPubAttr", 1}, {"RK_MPI_AI_Enable", 1},      {"RK_MPI_AI_Disable", 1},
    {"RK_MPI_AI_EnableChn", 1},  {"RK_MPI_AI_DisableChn", 1},  {"RK_MPI_AI_SetChnParam", 0},
    {"RK_MPI_AI_EnableReSmp", 1},
};
_Static_assert(sizeof(kReal) / sizeof(kReal[0]) == F_COUNT, "one entry per kit function");

/* Written once inside pthread_once, read-only afterwards. */
static void* g_real[F_COUNT];
static int g_disabled;
static const char* g_rate_file;
static pthread_once_t g_once = PTHREAD_ONCE_INIT;

/* A defined function whose kit counterpart is missing says so once. */
static atomic_int g_missing_said[F_COUNT];

/* ---- State followed (under g_lock) --------------------------------------- */

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int32_t g_dev;
static MkAioAttr g_attr;
static int g_have_attr;
static uint32_t g_cur_rate;
static int32_t g_chn;
static int g_chn_enabled;
static MkAiChnParam g_chn_param;
static int g_have_chn_param;
static int g_monitor_started;

/* ---- Log ----------------------------------------------------------------- */

static pthread_mutex_t g_log_lock = PTHREAD_MUTEX_INITIALIZER;
static FILE* g_fp;
static int g_fp_tried;

static FILE* open_log(void) {
    const char* path = getenv("VYKRESMP_LOG");
    if (path == NULL) path = DEFAULT_LOG_FILE;
    if (*path == '\0') return NULL;
    return fopen(path, "ae"); /* not inherited by the program's children */
}

static void logmsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void logmsg(const char* fmt, ...) {
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long sec = (long)now.tv_sec;
    const long ms = now.tv_nsec / 1000000;

    pthread_mutex_lock(&g_log_lock);
    fprintf(stderr, "[vykresmp %5ld.%03ld] %s\n", sec, ms, msg);
    if (!g_fp_tried) {
        g_fp_tried = 1;
        g_fp = open_log();
    }
    if (g_fp != NULL) {
        fprintf(g_fp, "[%5ld.%03ld] %s\n", sec, ms, msg);
        fflush(g_fp);
    }
    pthread_mutex_unlock(&g_log_lock);
}

/* ---- Look-up ------------------------------------------------------------- */

static void resolve_real(void) {
    int missing = 0;
    for (int f = 0; f < F_COUNT; ++f) {
        g_real[f] = dlsym(RTLD_NEXT, kReal[f].name);
        if (g_real[f] == NULL && kReal[f].required) missing = 1;
    }
    g_disabled = getenv("VYKRESMP_DISABLE") != NULL;
    const char* rate_file = getenv("VYKRESMP_SYSFS");
    g_rate_file = strdup(rate_file != NULL ? rate_file : DEFAULT_RATE_FILE);
    if (missing) {
        logmsg("dlsym failed, shim disabled");
        g_disabled = 1;
    } else {
        logmsg("loaded (disable=%d)", g_disabled);
    }
}

static void ensure_resolved(void) { pthread_once(&g_once, resolve_real); }

/* The kit's function, or NULL after saying once that it is missing: the
 * caller then returns -1 instead of calling through a null pointer. */
static void* real_fn(int f) {
    if (g_real[f] == NULL && atomic_exchange(&g_missing_said[f], 1) == 0) {
        logmsg("%s missing in the media kit, returning -1", kReal[f].name);
    }
    return g_real[f];
}

static int32_t call_dev(int f, int32_t dev) {
    DevFn fn = (DevFn)real_fn(f);
    return fn != NULL ? fn(dev) : -1;
}

static int32_t call_chn(int f, int32_t dev, int32_t chn) {
    ChnFn fn = (ChnFn)real_fn(f);
    return fn != NULL ? fn(dev, chn) : -1;
}

static int32_t call_set_pub_attr(int32_t dev, const MkAioAttr* attr) {
    SetPubAttrFn fn = (SetPubAttrFn)real_fn(F_SET_PUB_ATTR);
    return fn != NULL ? fn(dev, attr) : -1;
}

static int32_t call_set_chn_param(int32_t dev, int32_t chn, const MkAiChnParam* param) {
    SetChnParamFn fn = (SetChnParamFn)real_fn(F_SET_CHN_PARAM);
    return fn != NULL ? fn(dev, chn, param) : -1;
}

static int32_t call_enable_resmp(int32_t dev, int32_t chn, uint32_t rate) {
    EnableReSmpFn fn = (EnableReSmpFn)real_fn(F_ENABLE_RESMP);
    return fn != NULL ? fn(dev, chn, rate) : -1;
}

/* ---- Rate file ----------------------------------------------------------- */

static uint32_t read_sysfs_rate(void) {
    const int fd = g_rate_file != NULL ? open(g_rate_file, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) return 0;
    char line[VYKRESMP_RATE_LINE_MAX];
    size_t got = 0;
    while (got < sizeof(line)) {
        const ssize_t n = read(fd, line + got, sizeof(line) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
        if (memchr(line, '\n', got) != NULL) break;
    }
    close(fd);
    return vykresmp_rate_from_text(line, got);
}

/* ---- Restart and monitor ------------------------------------------------- */

/* Under g_lock, active, a channel followed. */
static void restart_ai(uint32_t rate) {
    logmsg("rate switch %u -> %u: restarting AI", g_cur_rate, rate);
    int32_t r = call_chn(F_DISABLE_CHN, g_dev, g_chn);
    logmsg("  DisableChn=%d", r);
    r = call_dev(F_DISABLE, g_dev);
    logmsg("  Disable=%d", r);
    MkAioAttr attr = g_attr;
    attr.soundCard.sampleRate = rate;
    r = call_set_pub_attr(g_dev, &attr);
    logmsg("  SetPubAttr(%u)=%d", rate, r);
    r = call_dev(F_ENABLE, g_dev);
    logmsg("  Enable=%d", r);
    if (g_have_chn_param && g_real[F_SET_CHN_PARAM] != NULL) {
        r = call_set_chn_param(g_dev, g_chn, &g_chn_param);
        logmsg("  SetChnParam=%d", r);
    }
    r = call_chn(F_ENABLE_CHN, g_dev, g_chn);
    logmsg("  EnableChn=%d", r);
    if (r != 0) {
        g_chn_enabled = 0; /* the channel is gone: stop following it */
        return;
    }
    if (rate != g_attr.sampleRate) {
        r = call_enable_resmp(g_dev, g_chn, g_attr.sampleRate);
        logmsg("  EnableReSmp(%u)=%d", g_attr.sampleRate, r);
    }
    g_cur_rate = rate;
    g_chn_enabled = 1;
}

static void sleep_ms(int ms) {
    struct timespec left = {ms / 1000, (long)(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

static void* monitor_thread(void* unused) {
    (void)unused;
    vykresmp_debounce debounce = {0, 0};
    for (;;) {
        sleep_ms(VYKRESMP_POLL_MS);
#ifdef VYKRESMP_TEST_PACING
        if (vykresmp_test_before_reading != NULL) vykresmp_test_before_reading();
#endif
        const uint32_t reading = read_sysfs_rate();
        pthread_mutex_lock(&g_lock);
        const uint32_t rate = vykresmp_debounce_step(&debounce, reading, g_chn_enabled, g_cur_rate);
        if (rate != 0) restart_ai(rate);
        pthread_mutex_unlock(&g_lock);
    }
    return NULL;
}

/* Under g_lock. The thread takes no signal: they stay the program's. */
static void start_monitor(void) {
    if (g_monitor_started) return;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    const int err = pthread_create(&thread, &attr, monitor_thread, NULL);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        logmsg("monitor thread create failed");
        return;
    }
    g_monitor_started = 1;
    logmsg("monitor thread started (%d Hz, debounce %d)", 1000 / VYKRESMP_POLL_MS, VYKRESMP_DEBOUNCE_READINGS);
}

/* ---- The kit's calls ----------------------------------------------------- */

EXPORT int32_t RK_MPI_AI_SetPubAttr(int32_t dev, const MkAioAttr* attr) {
    ensure_resolved();
    if (attr == NULL || g_disabled) return call_set_pub_attr(dev, attr);
    MkAioAttr copy = *attr;
    const uint32_t sysfs = read_sysfs_rate();
    pthread_mutex_lock(&g_lock);
    /* The followed channel belongs to the device it was enabled on. */
    if (dev != g_dev) g_chn_enabled = 0;
    g_dev = dev;
    g_attr = *attr;
    g_cur_rate = attr->soundCard.sampleRate;
    g_have_attr = 1;
    /* The caller's name may fill its array without a terminator. */
    logmsg("SetPubAttr dev=%d card=%u data=%u name=%.*s, sysfs=%u", dev, attr->soundCard.sampleRate,
           attr->sampleRate, (int)strnlen(attr->cardName, sizeof(attr->cardName)), attr->cardName, sysfs);
    if (sysfs == 44100) {
        copy.soundCard.sampleRate = 44100;
        g_cur_rate = 44100;
        logmsg("SetPubAttr rewritten to 44100");
    }
    pthread_mutex_unlock(&g_lock);
    return call_set_pub_attr(dev, &copy);
}

EXPORT int32_t RK_MPI_AI_SetChnParam(int32_t dev, int32_t chn, const MkAiChnParam* param) {
    ensure_resolved();
    if (param != NULL && !g_disabled) {
        pthread_mutex_lock(&g_lock);
        g_chn_param = *param;
        g_have_chn_param = 1;
        logmsg("SetChnParam chn=%d rate=%u", chn, g_cur_rate);
        pthread_mutex_unlock(&g_lock);
    }
    return call_set_chn_param(dev, chn, param);
}

EXPORT int32_t RK_MPI_AI_EnableChn(int32_t dev, int32_t chn) {
    ensure_resolved();
    const int32_t ret = call_chn(F_ENABLE_CHN, dev, chn);
    if (g_disabled) return ret;
    pthread_mutex_lock(&g_lock);
    logmsg("EnableChn dev=%d chn=%d ret=%d (rate=%u)", dev, chn, ret, g_cur_rate);
    if (ret == 0 && g_have_attr && dev == g_dev) {
        g_chn = chn;
        g_chn_enabled = 1;
        if (g_cur_rate != g_attr.sampleRate) {
            const int32_t r = call_enable_resmp(dev, chn, g_attr.sampleRate);
            logmsg("EnableReSmp(%u)=%d", g_attr.sampleRate, r);
        }
        start_monitor();
    }
    pthread_mutex_unlock(&g_lock);
    return ret;
}

EXPORT int32_t RK_MPI_AI_DisableChn(int32_t dev, int32_t chn) {
    ensure_resolved();
    if (!g_disabled) {
        pthread_mutex_lock(&g_lock);
        if (dev == g_dev && chn == g_chn) {
            g_chn_enabled = 0;
            logmsg("DisableChn by app");
        }
        pthread_mutex_unlock(&g_lock);
    }
    return call_chn(F_DISABLE_CHN, dev, chn);
}

EXPORT int32_t RK_MPI_AI_Disable(int32_t dev) {
    ensure_resolved();
    if (!g_disabled) {
        pthread_mutex_lock(&g_lock);
        if (dev == g_dev) {
            g_chn_enabled = 0;
            logmsg("Disable by app");
        }
        pthread_mutex_unlock(&g_lock);
    }
    return call_dev(F_DISABLE, dev);
}
