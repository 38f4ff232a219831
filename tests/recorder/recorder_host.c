/* SPDX-License-Identifier: LGPL-3.0-or-later */
/* A host that loads a plug-in, runs a round of its SDK calls and unloads it,
 * ROUNDS times, as a service that reloads its drivers does:
 *   recorder_host PLUGIN ROUNDS
 * Prints "round N: ANSWERS" for each. The plug-in goes into the global scope,
 * as where a program links libkvtapi itself: without RTLD_DEEPBIND the real
 * library's calls to its own exports then reach the recorder. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: recorder_host PLUGIN ROUNDS\n");
        return 2;
    }
    const int rounds = atoi(argv[2]);
    for (int i = 1; i <= rounds; i++) {
        void *plugin = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
        void (*round)(char *, size_t) = NULL;
        /* POSIX's way to a function from dlsym (ISO C has no such cast). */
        if (plugin)
            *(void **)&round = dlsym(plugin, "plugin_round");
        if (!round) {
            fprintf(stderr, "recorder_host: %s\n", dlerror());
            return 1;
        }
        char answers[64];
        round(answers, sizeof answers);
        printf("round %d: %s\n", i, answers);
        dlclose(plugin);
    }
    return 0;
}
