/*
 * Collects the identity of the running process's executable and loaded objects, and tells whether
 * an output would land on one of them. Files are compared by device and inode rather than by path,
 * so a symbolic or hard link to the same file is recognised too. The list has to be filled before
 * output_is_one_of can find anything in it.
 */
#include "host/runner/loaded_files.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hushtone_runner {

namespace {

int collect_object_name(struct dl_phdr_info *info, size_t, void *user) {
    // The executable comes without a name, the vDSO without a file.
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
        static_cast<std::vector<std::string> *>(user)->push_back(info->dlpi_name);
    }
    // A non-zero return would end dl_iterate_phdr early.
    return 0;
}

bool already_listed(const std::vector<InputIdentity> &inputs, const struct stat &st) {
    for (const InputIdentity &input : inputs) {
        if (input.device == st.st_dev && input.inode == st.st_ino) return true;
    }
    return false;
}

std::string real_path_of(const std::string &path) {
    char resolved[PATH_MAX];
    // A path that cannot be resolved is kept as given, so a non-empty path never turns into an
    // empty result.
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

void add_file(const char *role, const std::string &path, std::vector<InputIdentity> *inputs) {
    struct stat st;
    // A name with no regular file behind it, such as the vDSO's, is dropped here without an error;
    // a file already listed keeps its first role.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || already_listed(*inputs, st)) return;
    inputs->push_back(InputIdentity{role, real_path_of(path), st.st_dev, st.st_ino});
}

}  // namespace

void add_loaded_files(std::vector<InputIdentity> *inputs) {
    // /proc/self/exe names the executable even if its path has changed since.
    add_file("runner", "/proc/self/exe", inputs);
    std::vector<std::string> names;
    // Names are copied during the walk and looked up only after it.
    dl_iterate_phdr(collect_object_name, &names);
    for (const std::string &name : names) add_file("loaded library", name, inputs);
}

std::string loaded_object_path(void *handle) {
    struct link_map *map = nullptr;
    if (handle == nullptr || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
        map->l_name == nullptr || map->l_name[0] == '\0') {
        return "";
    }
    return real_path_of(map->l_name);
}

bool output_is_one_of(const OutputTarget &output, const std::vector<InputIdentity> &files, std::string *error) {
    if (output.device == 0 && output.inode == 0) return false;  // nothing there yet
    for (const InputIdentity &file : files) {
        if (file.device == output.device && file.inode == output.inode) {
            *error = "the " + output.what + " " + output.path + " is the same file as the " + file.role + " " +
                     file.path + "; name another " + output.what + " (nothing was written)";
            return true;
        }
    }
    return false;
}

}  // namespace hushtone_runner
