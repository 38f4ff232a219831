/* SPDX-License-Identifier: LGPL-3.0-or-later */
/*
 * A vendor libkvtapi that breaks one promise: it forwards every call to the
 * simulator (KVTSIM_LIBRARY, scripted as usual with KVTSIM_SCENARIO) and
 * misbehaves in the one way its compile definition names, as an integrator's
 * hand-written library would. Test-only: the simulator itself stays a
 * well-behaved SDK.
 *
 *   HOSTILE_VERIFY_LAST_TEMPLATE    KT_Verify compares with the last template made
 *   HOSTILE_SESSION_TEMPLATES       templates match only in the KT_Init session that made them
 *   HOSTILE_PROCESS_TEMPLATES       templates match only in the process that made them
 *   HOSTILE_VERIFY_CHANGES_FEATURE  KT_Verify writes into its feature
 *   HOSTILE_VERIFY_MATCHES_ALL      KT_Verify returns 0 for anything
 *   HOSTILE_VERIFY_IDENTICAL_BYTES  KT_Verify matches only identical bytes
 *   HOSTILE_NEW_VERSION             a new template format: the old ones no longer match
 *   HOSTILE_THREAD_BOUND            calls fail on a thread other than KT_Init's
 *   HOSTILE_EXIT_IN_EXTRACT         KT_Extract calls exit(0)
 *   HOSTILE_IMAGE_NEVER_RETURNS     KT_GetImage never returns; KT_Init ignores SIGINT, SIGTERM
 *   HOSTILE_IMAGE_BLOCKS_10S        KT_GetImage blocks 10 s whatever its wait
 *   HOSTILE_WAIT_IGNORED            KT_GetImage returns -107 at once
 *   HOSTILE_CRASH_IN_INIT           KT_Init dereferences a null pointer
 *   HOSTILE_CRASH_IN_FREE           KT_Free dereferences a null pointer
 *   HOSTILE_HEAP_OVERWRITE          KT_Extract overwrites a heap block of its own: libc aborts
 *   HOSTILE_WRITES_PAST_BUFFER      KT_Extract writes 100 bytes past the feature buffer
 *   HOSTILE_PRINTS                  KT_Init and KT_GetImage print to standard output
 *   HOSTILE_IGNORES_SIGTERM         KT_Init sets SIGINT and SIGTERM to ignored
 *   HOSTILE_CATCHES_SIGHUP          KT_Verify installs a handler for SIGHUP
 *   HOSTILE_CATCHES_SIGUSR1         KT_Extract installs a handler for SIGUSR1
 *   HOSTILE_LACKS_FUNCTIONS         no KT_Verify, no KT_Free
 *   HOSTILE_LEAKS_MEMORY            KT_Init allocates 4 MB (and writes them) it never frees
 *   HOSTILE_LEAKS_DESCRIPTORS       KT_Init opens 10 descriptors it never closes
 *   HOSTILE_LEAKS_THREAD            KT_Init starts a thread that outlives KT_Free
 *   HOSTILE_SLOW_VERIFY             KT_Verify takes 200 ms
 *   HOSTILE_VERIFY_ACCEPTS_AFTER_6  KT_Verify returns 0 for anything from its seventh call on
 *   HOSTILE_IMAGE_OVERRUN_8K        KT_GetImage writes 8 KiB past the end of its buffer
 *   HOSTILE_IMAGE_UNDERRUN_1        KT_GetImage writes one byte before its buffer
 *   HOSTILE_HEAP_DAMAGE_LATER       KT_GetImage frees a block of its own that KT_GetImageInfo
 *                                   frees again: the C library notices in the next session
 *
 * State of the process that KT_Init or KT_Free changes (a timer's seconds can
 * be bounded for a test with HOSTILE_SECONDS; by default 30):
 *   HOSTILE_ALARM_IN_INIT           KT_Init calls alarm(30)
 *   HOSTILE_SETLOCALE_IN_INIT       KT_Init calls setlocale(LC_ALL, "C")
 *   HOSTILE_SIGPIPE_DEFAULT_IN_INIT KT_Init sets SIGPIPE back to its default
 *   HOSTILE_CLOSES_STDIO_IN_FREE    KT_Free closes descriptors 0, 1 and 2
 *   HOSTILE_UMASK_IN_INIT           KT_Init sets the umask to 0
 *   HOSTILE_CHDIR_IN_INIT           KT_Init changes the working folder to /tmp
 *   HOSTILE_LOWERS_NOFILE_IN_INIT   KT_Init lowers the soft RLIMIT_NOFILE to 64
 *   HOSTILE_TIMER_IN_INIT           KT_Init sets an interval timer (ITIMER_REAL, 30 s)
 *
 * CPU, time, wear that starts late and what is left outside the process, over
 * the day of use (a folder is the test's own where HOSTILE_SHM_DIR or
 * HOSTILE_TMP_DIR names one; a process started writes its pid into
 * HOSTILE_PIDS when that names a folder):
 *   HOSTILE_SPIN_WAIT               KT_GetImage waits by spinning on the clock (the wait
 *                                   scaled as the simulator's, KVTSIM_TIME_SCALE)
 *   HOSTILE_SPIN_THREAD             the first KT_Init starts a thread that spins forever
 *   HOSTILE_LEAK_AFTER_100          from the 101st KT_Init on, each keeps 4 MB (written)
 *   HOSTILE_TLS_KEY_PER_SESSION     KT_Init makes a TLS key that nothing deletes
 *   HOSTILE_SHM_PER_SESSION         KT_Init leaves a 4 MB object in /dev/shm
 *   HOSTILE_DUMP_PER_SESSION        KT_Init leaves a 1 MB image dump in /tmp
 *                                   (both of that size, their blocks not written)
 *   HOSTILE_SLOW_INIT               KT_Init takes 3 s
 *   HOSTILE_VERIFY_SLOWER           KT_Verify takes 0.2 ms longer with every call
 *   HOSTILE_MAP_PER_SESSION         KT_Init maps 64 MB that it never unmaps
 *   HOSTILE_CHILD_PER_SESSION       KT_Init forks a child that waits forever
 *   HOSTILE_DETACHED_PER_SESSION    KT_Init starts a process of its own session (forked
 *                                   twice) that waits forever
 *   HOSTILE_EXTRACT_READS_PAST      KT_Extract reads the byte past the end of its BMP
 *   HOSTILE_VERIFY_SLOW_ONE_IN_8    KT_Verify takes 400 ms with one template in eight (by a
 *                                   digest of its bytes; not the two the check enrolls)
 *
 * For the driver's SDK process (the block at the end; each misbehaves
 * only while the file HOSTILE_ARMED names exists, when that variable is set):
 *   HOSTILE_CRASH_IN_GET_IMAGE      KT_GetImage dereferences a null pointer
 *   HOSTILE_WRITES_DESCRIPTOR_3     KT_GetImage writes 64 bytes of 0xff to descriptor 3
 *   HOSTILE_ALARM_IN_FREE           KT_Free arms alarm(1): SIGALRM ends the process a second later
 *   HOSTILE_SPINS                   KT_Init starts a thread that spins for the process's life
 */
#include "kvtapi.h"
#include "kvtapi_sizes.h"

#include <dlfcn.h>
#include <stdint.h>
#include <fcntl.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef KVTSIM_LIBRARY
#error "KVTSIM_LIBRARY: the path of the simulated libkvtapi.so"
#endif

static struct {
    int (*GetDeviceCount)(void);
    int (*Init)(void);
    int (*OpenDevice)(int, int *);
    int (*GetImageInfo)(int *, int *);
    int (*GetImage)(int, int, unsigned char *, int *);
    int (*RawToBMP)(unsigned char *, int, int, unsigned char *, int *);
    int (*Extract)(unsigned char *, int, int, unsigned char *, int *);
    int (*GenTemplateWithImage)(unsigned char **, int, int, int, unsigned char *, int *);
    int (*Verify)(unsigned char *, unsigned char *, int *);
    int (*CloseDevice)(int);
    int (*Free)(void);
} sim;

static void *bind(void *lib, const char *name)
{
    void *fn = dlsym(lib, name);
    if (!fn) {
        fprintf(stderr, "hostile_sdk: %s: no %s\n", KVTSIM_LIBRARY, name);
        abort();
    }
    return fn;
}

__attribute__((constructor)) static void load_simulator(void)
{
    void *lib = dlopen(KVTSIM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "hostile_sdk: %s\n", dlerror());
        abort();
    }
    *(void **)&sim.GetDeviceCount = bind(lib, "KT_GetDeviceCount");
    *(void **)&sim.Init = bind(lib, "KT_Init");
    *(void **)&sim.OpenDevice = bind(lib, "KT_OpenDevice");
    *(void **)&sim.GetImageInfo = bind(lib, "KT_GetImageInfo");
    *(void **)&sim.GetImage = bind(lib, "KT_GetImage");
    *(void **)&sim.RawToBMP = bind(lib, "KT_RawToBMP");
    *(void **)&sim.Extract = bind(lib, "KT_Extract");
    *(void **)&sim.GenTemplateWithImage = bind(lib, "KT_GenTemplateWithImage");
    *(void **)&sim.Verify = bind(lib, "KT_Verify");
    *(void **)&sim.CloseDevice = bind(lib, "KT_CloseDevice");
    *(void **)&sim.Free = bind(lib, "KT_Free");
}

/* Where a template carries its tag: past the simulator's 12-byte head. */
#define TAG_AT 16
/* Bytes of a template the new format scrambles: the simulator's head. */
#define HEAD_BYTES 12
#define NEW_VERSION_KEY 0x5A
/* Which templates are the slow ones. */
#ifndef SLOW_SALT
#define SLOW_SALT 0u
#endif

static int session;
__attribute__((unused)) static void *volatile kept[1000];
static unsigned char last_template[KT_TEMPLATE_BYTES];
static pthread_t init_thread;

/* The misbehaviours of the block at the end. */
static void sdk_process_init(void);
static void sdk_process_image(void);
__attribute__((unused)) static void sdk_process_free(void);

/* Each misbehaviour uses some of these. */
__attribute__((unused)) static int tag(void)
{
#if defined(HOSTILE_PROCESS_TEMPLATES)
    return (int)getpid();
#else
    return session;
#endif
}

__attribute__((unused)) static int on_init_thread(void)
{
#if defined(HOSTILE_THREAD_BOUND)
    return pthread_equal(init_thread, pthread_self());
#else
    return 1;
#endif
}

__attribute__((unused)) static void crash(void)
{
    *(volatile int *)0 = 1;
}

__attribute__((unused)) static void on_signal(int sig)
{
    (void)sig;
}

__attribute__((unused)) static void *forever(void *arg)
{
    (void)arg;
    for (;;)
        pause();
    return NULL;
}

/* What a session call leaves changed in the process it shares with the host. */
__attribute__((unused)) static unsigned hostile_seconds(void)
{
    const char *text = getenv("HOSTILE_SECONDS");
    int seconds = text ? atoi(text) : 0;
    return seconds > 0 ? (unsigned)seconds : 30;
}

static void change_process_in_init(void)
{
#if defined(HOSTILE_ALARM_IN_INIT)
    alarm(hostile_seconds());
#endif
#if defined(HOSTILE_SETLOCALE_IN_INIT)
    setlocale(LC_ALL, "C");
#endif
#if defined(HOSTILE_SIGPIPE_DEFAULT_IN_INIT)
    signal(SIGPIPE, SIG_DFL);
#endif
#if defined(HOSTILE_UMASK_IN_INIT)
    umask(0);
#endif
#if defined(HOSTILE_CHDIR_IN_INIT)
    if (chdir("/tmp") != 0)
        abort();
#endif
#if defined(HOSTILE_LOWERS_NOFILE_IN_INIT)
    struct rlimit nofile;
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && (nofile.rlim_cur == RLIM_INFINITY || nofile.rlim_cur > 64)) {
        nofile.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
#endif
#if defined(HOSTILE_TIMER_IN_INIT)
    struct itimerval every = {{(time_t)hostile_seconds(), 0}, {(time_t)hostile_seconds(), 0}};
    setitimer(ITIMER_REAL, &every, NULL);
#endif
}

__attribute__((unused)) static void change_process_in_free(void)
{
#if defined(HOSTILE_CLOSES_STDIO_IN_FREE)
    close(0);
    close(1);
    close(2);
#endif
}

/* Wear, CPU and what is left outside the process. */
__attribute__((unused)) static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

__attribute__((unused)) static void *spin_forever(void *arg)
{
    (void)arg;
    for (volatile unsigned long n = 0;; n++) {
    }
    return NULL;
}

__attribute__((unused)) static const char *folder(const char *env, const char *dflt)
{
    const char *dir = getenv(env);
    return dir && *dir ? dir : dflt;
}

/* A file of `bytes` whose blocks are not written: its size is what counts. */
__attribute__((unused)) static void leave_file(const char *dir, const char *what, long bytes)
{
    char path[512];
    snprintf(path, sizeof path, "%s/kvtapi-%s-%d-%d", dir, what, (int)getpid(), session);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        if (ftruncate(fd, bytes) != 0)
            abort();
        close(fd);
    }
}

__attribute__((unused)) static void note_pid(void)
{
    const char *dir = getenv("HOSTILE_PIDS");
    if (!dir)
        return;
    char path[512];
    snprintf(path, sizeof path, "%s/%d", dir, (int)getpid());
    close(open(path, O_WRONLY | O_CREAT, 0600));
}

__attribute__((unused)) static void wait_forever(void)
{
    note_pid();
    for (;;)
        pause();
}

static void wear_in_init(void)
{
#if defined(HOSTILE_SPIN_THREAD)
    static int spinning;
    pthread_t t;
    if (!spinning++ && pthread_create(&t, NULL, spin_forever, NULL) == 0)
        pthread_detach(t);
#endif
#if defined(HOSTILE_LEAK_AFTER_100)
    if (session > 100 && session - 100 <= (int)(sizeof kept / sizeof kept[0]) &&
        (kept[session - 101] = malloc(4 << 20)))
        memset((void *)kept[session - 101], 0x5A, 4 << 20);
#endif
#if defined(HOSTILE_TLS_KEY_PER_SESSION)
    pthread_key_t key;
    (void)pthread_key_create(&key, NULL);
#endif
#if defined(HOSTILE_SHM_PER_SESSION)
    leave_file(folder("HOSTILE_SHM_DIR", "/dev/shm"), "shm", 4L << 20);
#endif
#if defined(HOSTILE_DUMP_PER_SESSION)
    leave_file(folder("HOSTILE_TMP_DIR", "/tmp"), "image", 1L << 20);
#endif
#if defined(HOSTILE_SLOW_INIT)
    usleep(3000 * 1000);
#endif
#if defined(HOSTILE_MAP_PER_SESSION)
    if (mmap(NULL, 64L << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
             -1, 0) == MAP_FAILED)
        abort();
#endif
#if defined(HOSTILE_CHILD_PER_SESSION)
    if (fork() == 0)
        wait_forever();
#endif
#if defined(HOSTILE_DETACHED_PER_SESSION)
    pid_t first = fork();
    if (first == 0) {
        setsid();
        if (fork() == 0)
            wait_forever();
        _exit(0);
    }
    if (first > 0)
        waitpid(first, NULL, 0);
#endif
}

int KT_GetDeviceCount(void)
{
    return sim.GetDeviceCount();
}

int KT_Init(void)
{
    session++;
    sdk_process_init();
    init_thread = pthread_self();
#if defined(HOSTILE_CRASH_IN_INIT)
    crash();
#endif
#if defined(HOSTILE_IMAGE_NEVER_RETURNS)
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
#endif
#if defined(HOSTILE_IGNORES_SIGTERM)
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
#endif
#if defined(HOSTILE_PRINTS)
    printf("kvtapi: init, session %d\n", session);
#endif
#if defined(HOSTILE_LEAKS_MEMORY)
    /* Kept for no one, as a cache that only grows: still reachable, so a
     * leak checker at the worker's exit does not count it. */
    if (session <= (int)(sizeof kept / sizeof kept[0]) && (kept[session - 1] = malloc(4 << 20)))
        memset((void *)kept[session - 1], 0x5A, 4 << 20);
#endif
#if defined(HOSTILE_LEAKS_DESCRIPTORS)
    for (int i = 0; i < 10; i++)
        (void)open("/dev/null", O_RDONLY);
#endif
#if defined(HOSTILE_LEAKS_THREAD)
    pthread_t t;
    if (pthread_create(&t, NULL, forever, NULL) == 0)
        pthread_detach(t);
#endif
    int ret = sim.Init();
    change_process_in_init();
    wear_in_init();
    return ret;
}

int KT_OpenDevice(int index, int *hDev)
{
    return sim.OpenDevice(index, hDev);
}

#if defined(HOSTILE_HEAP_DAMAGE_LATER)
static void *freed;
#endif

int KT_GetImageInfo(int *width, int *height)
{
#if defined(HOSTILE_HEAP_DAMAGE_LATER)
    if (freed)
        free(freed);
#endif
    return sim.GetImageInfo(width, height);
}

int KT_GetImage(int hDev, int waitMs, unsigned char *raw, int *len)
{
    if (!on_init_thread())
        return -1;
    sdk_process_image();
#if defined(HOSTILE_IMAGE_NEVER_RETURNS)
    /* Says that the call has begun, for a test that acts inside it. */
    const char *mark = getenv("HOSTILE_MARK");
    if (mark)
        close(open(mark, O_WRONLY | O_CREAT, 0600));
    for (;;)
        pause();
#endif
#if defined(HOSTILE_IMAGE_BLOCKS_10S)
    sleep(10);
#endif
#if defined(HOSTILE_WAIT_IGNORED)
    waitMs = 0;
#endif
#if defined(HOSTILE_SPIN_WAIT)
    const char *scale_text = getenv("KVTSIM_TIME_SCALE");
    const double until = now_ms() + waitMs * (scale_text ? atof(scale_text) : 1.0);
    while (now_ms() < until) {
    }
    waitMs = 0;
#endif
    int ret = sim.GetImage(hDev, waitMs, raw, len);
#if defined(HOSTILE_HEAP_DAMAGE_LATER)
    if (!freed) {
        /* A size of its own: a block of a size the process uses all the
         * time would be handed out again before the second free, which
         * then damages the heap where nobody can tell. */
        freed = malloc(600);
        free(freed);
    }
#endif
#if defined(HOSTILE_IMAGE_OVERRUN_8K) || defined(HOSTILE_IMAGE_UNDERRUN_1)
    int width = 0, height = 0;
    sim.GetImageInfo(&width, &height);
#endif
#if defined(HOSTILE_IMAGE_OVERRUN_8K)
    memset(raw + width * height, 0x5A, 8192);
#endif
#if defined(HOSTILE_IMAGE_UNDERRUN_1)
    raw[-1] = 0x5A;
#endif
#if defined(HOSTILE_PRINTS)
    printf("kvtapi: image %d\n", ret);
#endif
    return ret;
}

int KT_RawToBMP(unsigned char *raw, int width, int height, unsigned char *bmp, int *len)
{
    return sim.RawToBMP(raw, width, height, bmp, len);
}

int KT_Extract(unsigned char *bmp, int width, int height, unsigned char *feature, int *len)
{
    if (!on_init_thread())
        return -1;
#if defined(HOSTILE_EXIT_IN_EXTRACT)
    exit(0);
#endif
#if defined(HOSTILE_EXTRACT_READS_PAST)
    volatile unsigned char past = bmp[width * height + KT_BMP_HEADER_BYTES];
    (void)past;
#endif
#if defined(HOSTILE_CATCHES_SIGUSR1)
    signal(SIGUSR1, on_signal);
#endif
#if defined(HOSTILE_HEAP_OVERWRITE)
    /* Past the end of a block of its own, into the next one's header: glibc
     * aborts in free(); where an allocator does not notice, the process would
     * go down later, so it goes down here. */
    char *block = malloc(24);
    memset(block, 0x41, 40);
    free(block);
    abort();
#endif
    int ret = sim.Extract(bmp, width, height, feature, len);
#if defined(HOSTILE_WRITES_PAST_BUFFER)
    memset(feature + KT_FEATURE_BYTES, 0x5A, 100);
#endif
    return ret;
}

int KT_GenTemplateWithImage(unsigned char **bmps, int count, int width, int height,
                            unsigned char *tmpl, int *len)
{
    int ret = sim.GenTemplateWithImage(bmps, count, width, height, tmpl, len);
    if (ret != 0)
        return ret;
    memcpy(last_template, tmpl, sizeof last_template);
#if defined(HOSTILE_SESSION_TEMPLATES) || defined(HOSTILE_PROCESS_TEMPLATES)
    int t = tag();
    memcpy(tmpl + TAG_AT, &t, sizeof t);
#endif
#if defined(HOSTILE_NEW_VERSION)
    for (int i = 0; i < HEAD_BYTES; i++)
        tmpl[i] ^= NEW_VERSION_KEY;
#endif
    return 0;
}

#if !defined(HOSTILE_LACKS_FUNCTIONS)
int KT_Verify(unsigned char *tmpl, unsigned char *feature, int *score)
{
    if (!on_init_thread())
        return -1;
#if defined(HOSTILE_CATCHES_SIGHUP)
    signal(SIGHUP, on_signal);
#endif
#if defined(HOSTILE_SLOW_VERIFY)
    usleep(200 * 1000);
#endif
#if defined(HOSTILE_VERIFY_SLOW_ONE_IN_8)
    uint32_t digest = 2166136261u ^ SLOW_SALT;
    for (int i = 0; i < 64; i++)
        digest = (digest ^ tmpl[i]) * 16777619u;
    if (digest % 8 == 0)
        usleep(400 * 1000);
#endif
#if defined(HOSTILE_VERIFY_SLOWER)
    static int slower_calls;
    usleep((useconds_t)(200 * ++slower_calls));
#endif
#if defined(HOSTILE_VERIFY_ACCEPTS_AFTER_6)
    static int verify_calls;
    if (++verify_calls > 6) {
        *score = 100;
        return 0;
    }
#endif
    unsigned char mine[KT_TEMPLATE_BYTES];
    memcpy(mine, tmpl, sizeof mine);
#if defined(HOSTILE_VERIFY_LAST_TEMPLATE)
    memcpy(mine, last_template, sizeof mine);
#endif
#if defined(HOSTILE_SESSION_TEMPLATES) || defined(HOSTILE_PROCESS_TEMPLATES)
    int t;
    memcpy(&t, tmpl + TAG_AT, sizeof t);
    if (t != tag()) {
        *score = 0;
        return 1;
    }
#endif
#if defined(HOSTILE_NEW_VERSION)
    for (int i = 0; i < HEAD_BYTES; i++)
        mine[i] ^= NEW_VERSION_KEY;
#endif
#if defined(HOSTILE_VERIFY_IDENTICAL_BYTES)
    *score = 0;
    return memcmp(tmpl, feature, 512) == 0 ? 0 : 1;
#endif
    int ret = sim.Verify(mine, feature, score);
#if defined(HOSTILE_VERIFY_CHANGES_FEATURE)
    feature[4] ^= 0xFF;
#endif
#if defined(HOSTILE_VERIFY_MATCHES_ALL)
    *score = 100;
    ret = 0;
#endif
    return ret;
}
#endif

int KT_CloseDevice(int hDev)
{
    return sim.CloseDevice(hDev);
}

#if !defined(HOSTILE_LACKS_FUNCTIONS)
int KT_Free(void)
{
#if defined(HOSTILE_CRASH_IN_FREE)
    crash();
#endif
    sdk_process_free();
    int ret = sim.Free();
    change_process_in_free();
    return ret;
}
#endif

/* ---- misbehaviours for the driver's SDK process ---- */

__attribute__((unused)) static void *spin(void *arg)
{
    for (volatile unsigned long n = 0;; n++)
        (void)arg;
    return NULL;
}

/* A test that shows the next operation of the same host working disarms the
 * library between the two. */
__attribute__((unused)) static int armed(void)
{
    const char *file = getenv("HOSTILE_ARMED");
    return !file || access(file, F_OK) == 0;
}

static void sdk_process_image(void)
{
#if defined(HOSTILE_CRASH_IN_GET_IMAGE)
    if (armed())
        crash();
#endif
#if defined(HOSTILE_WRITES_DESCRIPTOR_3)
    if (!armed())
        return;
    unsigned char junk[64];
    memset(junk, 0xff, sizeof junk);
    (void)!write(3, junk, sizeof junk);
#endif
}

static void sdk_process_init(void)
{
    if (!armed())
        return;
#if defined(HOSTILE_SPINS)
    pthread_t t;
    if (pthread_create(&t, NULL, spin, NULL) == 0)
        pthread_detach(t);
#endif
}

__attribute__((unused)) static void sdk_process_free(void)
{
#if defined(HOSTILE_ALARM_IN_FREE)
    if (armed())
        alarm(1);
#endif
}
