// Stands in for the Quillmoth application: records how it was started into
// "started-<its file name>.txt" in its working directory (working directory on the first
// line, then one argument a line), written whole through a rename. With
// QUILLMOTH_RECORD_SESSION set, its session id and process id come first, on a line of
// their own.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char* argv[])
{
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        return 2;
    const char* slash = std::strrchr(argv[0], '/');
    const std::string name = std::string("started-") + (slash ? slash + 1 : argv[0]) + ".txt";
    const std::string temp = name + ".part";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f)
        return 3;
    if (std::getenv("QUILLMOTH_RECORD_SESSION"))
        std::fprintf(f, "%ld %ld\n", long(getsid(0)), long(getpid()));
    std::fprintf(f, "%s\n", cwd);
    for (int i = 1; i < argc; ++i)
        std::fprintf(f, "%s\n", argv[i]);
    std::fclose(f);
    return std::rename(temp.c_str(), name.c_str()) == 0 ? 0 : 4;
}
