#include "harness.h"

#include "kvtsim.h"

#include <dlfcn.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

bool on_tmpfs(const char *path)
{
    struct statfs fs {};
    return statfs(path, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

bio_dev *load()
{
    if (!on_tmpfs("/var/lib/biometric-auth") || !on_tmpfs("/etc/biometric-auth"))
        fuzz_fail("not isolated: run through tests/isolate");
    /* Errors only: the framework's log lines would cost more than the driver. */
    setenv("BIO_PRINT_LEVEL", getenv("KVT35_FUZZ_LOG_LEVEL") ? getenv("KVT35_FUZZ_LOG_LEVEL") : "0", 1);
    kvtsim_reset();
    kvtsim_set_time_scale(0);

    const char *path = getenv("KVT35_PLUGIN") ? getenv("KVT35_PLUGIN") : KVT35_FUZZ_PLUGIN;
    void *plugin = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!plugin) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        fuzz_fail("the plug-in does not load");
    }
    auto configure = reinterpret_cast<int (*)(bio_dev *, GKeyFile *)>(dlsym(plugin, "ops_configure"));
    if (!configure)
        fuzz_fail("no ops_configure");
    auto *dev = static_cast<bio_dev *>(calloc(1, sizeof(bio_dev)));
    GKeyFile *conf = g_key_file_new();
    const std::string text = std::string("[kvt35]\nEnable=true\nDriver=") + path + "\n";
    g_key_file_load_from_data(conf, text.c_str(), text.size(), G_KEY_FILE_NONE, nullptr);
    if (configure(dev, conf) != 0)
        fuzz_fail("ops_configure failed");
    g_key_file_free(conf);
    return dev;
}

} // namespace

/* The driver's pauses are part of what it asks for, not of what is fuzzed. */
extern "C" __attribute__((visibility("default"))) unsigned int sleep(unsigned int)
{
    return 0;
}

/* The framework's decoder, uninstrumented, writes as much as the text decodes
 * to without knowing the size of its output. Decoding into a scratch buffer
 * first and copying with an instrumented memcpy lets AddressSanitizer see
 * whether what the driver let through fits the buffer it gave. */
extern "C" __attribute__((visibility("default"))) int bio_base64_decode(char *base64, unsigned char *bin_data)
{
    using Decode = int (*)(char *, unsigned char *);
    static const auto real = reinterpret_cast<Decode>(dlsym(RTLD_NEXT, "bio_base64_decode"));
    std::vector<unsigned char> scratch(strlen(base64) + 16);
    int n = real(base64, scratch.data());
    if (n > 0)
        memcpy(bin_data, scratch.data(), static_cast<size_t>(n));
    return n;
}

bio_dev *fuzz_device()
{
    static bio_dev *dev = load();
    return dev;
}

void fuzz_sensor(const std::string &scenario)
{
    /* To see what a kept input scripts when it is replayed. */
    if (getenv("KVT35_FUZZ_SHOW"))
        fprintf(stderr, "---- scenario\n%s----\n", scenario.c_str());
    char err[256];
    if (kvtsim_load_string(scenario.c_str(), err, sizeof err) != 0) {
        fprintf(stderr, "scenario: %s\n%s\n", err, scenario.c_str());
        fuzz_fail("bad scenario");
    }
}

void fuzz_fail(const char *what)
{
    fprintf(stderr, "kvt35 fuzz check failed: %s\n", what);
    abort();
}

feature_info *fuzz_stored(int uid)
{
    sqlite3 *db = bio_sto_connect_db();
    feature_info *list = bio_sto_get_feature_info(db, uid, BioT_FingerPrint, const_cast<char *>("kvt35"), 0, -1);
    bio_sto_disconnect_db(db);
    return list;
}

size_t fuzz_samples(const feature_info *list)
{
    size_t n = 0;
    for (const feature_info *f = list; f; f = f->next)
        for (const feature_sample *s = f->sample; s; s = s->next)
            n++;
    return n;
}
