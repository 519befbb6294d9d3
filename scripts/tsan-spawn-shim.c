// Preloaded by scripts/tsan-run into the ThreadSanitizer test programs.
//
// QProcess starts its children with clone(CLONE_VM | CLONE_VFORK): until the
// exec the child runs in the parent's memory, on the parent thread's sanitizer
// state, and what the sanitizer's interceptors record there stays behind in the
// parent. After the first child the starting thread's locks go unseen (every
// later access of that thread can look like a race) or the run dies with
// "starting new threads after multi-threaded fork". This turns such a clone
// into a real fork() the sanitizer knows; every other clone passes through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sched.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

typedef int (*CloneFunction)(int (*)(void*), void*, int, void*, ...);

int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    va_list rest;
    va_start(rest, arg);
    pid_t* parentTid = va_arg(rest, pid_t*);
    void* tls = va_arg(rest, void*);
    pid_t* childTid = va_arg(rest, pid_t*);
    va_end(rest);

    if ((flags & CLONE_VM) && (flags & CLONE_VFORK)) {
        const pid_t pid = fork();
        if (pid == 0)
            _exit(fn(arg));
        // The caller asked for a descriptor of the child in *parentTid.
        if (pid > 0 && (flags & CLONE_PIDFD))
            *parentTid = (pid_t)syscall(SYS_pidfd_open, pid, 0);
        return pid;
    }
    const CloneFunction next = (CloneFunction)dlsym(RTLD_NEXT, "clone");
    return next(fn, stack, flags, arg, parentTid, tls, childTid);
}
