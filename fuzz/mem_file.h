// A file in memory with a path that fopen accepts, for the fuzz targets that
// hand the codec a path: no file system is touched and nothing is left over.
#ifndef KX_FUZZ_MEM_FILE_H
#define KX_FUZZ_MEM_FILE_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct MemFile {
    int fd = -1;
    std::string path;
    MemFile() {
        fd = memfd_create("kx_fuzz", 0);
        if (fd >= 0) path = "/proc/self/fd/" + std::to_string(fd);
    }
    MemFile(const uint8_t *data, size_t size) : MemFile() { assign(data, size); }
    // Makes the bytes the whole file. The pages of a longer file before stay
    // the file's, so that a program that reuses one file pays for no page
    // faults on inputs of similar sizes.
    bool assign(const uint8_t *data, size_t size) {
        size_t done = 0;
        while (fd >= 0 && done < size) {
            ssize_t n = pwrite(fd, data + done, size - done, off_t(done));
            if (n <= 0) return false;
            done += size_t(n);
        }
        return fd >= 0 && ftruncate(fd, off_t(size)) == 0;
    }
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;
    ~MemFile() {
        if (fd >= 0) close(fd);
    }
    bool ok() const { return fd >= 0; }
    // Whatever was written through the path so far.
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out;
        uint8_t buf[65536];
        off_t at = 0;
        for (;;) {
            ssize_t n = pread(fd, buf, sizeof buf, at);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
            at += n;
        }
        return out;
    }
};

#endif
