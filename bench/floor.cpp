// The floor: the least a transcription with one write per pair line can
// cost. It reads the already formatted lines from LINES, the file that its
// one argument names. It writes them to solution.txt in the current
// directory, one write a line, and does nothing else.

#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool read_all(const char* path, std::string& text)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    char block[1 << 16];
    ssize_t n = 0;
    while ((n = read(fd, block, sizeof block)) > 0)
        text.append(block, static_cast<std::size_t>(n));
    return close(fd) == 0 && n == 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string lines;
    if (argc != 2 || !read_all(argv[1], lines))
        return 2;
    const int out = open("solution.txt", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0)
        return 2;
    const char* p = lines.data();
    const char* const end = p + lines.size();
    while (p != end) {
        const auto* line_end =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const auto length =
            static_cast<std::size_t>((line_end != nullptr ? line_end + 1 : end) - p);
        if (write(out, p, length) != static_cast<ssize_t>(length))
            return 1;
        p += length;
    }
    return close(out) == 0 ? 0 : 1;
}
