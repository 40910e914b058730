// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Watches the paths of open documents for changes, through one inotify instance for the server:
// the file itself (a rewrite in place, also through a symbolic link) and its name in its folder
// (a new file put in its place by rename, a file created anew, the name removed). Changes are
// reported on the thread that made the watcher, from its event loop.

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

class QSocketNotifier;

namespace folio::server {

class FileWatcher {
public:
    FileWatcher();
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // What was seen of a change. A write ended when the file was closed after being written, or a
    // file was renamed into place at the watched name, with no write seen after that: the file at
    // the name is then as its writer meant it. Anything else (a write, a new file at the name, a
    // name removed, the file's attributes) may be a writer still at work.
    enum class Change { Pending, WriteEnded };

    // One path watched while it lives. `changed` is called whenever something may have happened
    // to the file at that path: it is a hint to look, often several times for one change.
    class Watch {
    public:
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        // Watches the file that the path names now (after it has been replaced) as well.
        void rewatchFile();

    private:
        friend class FileWatcher;
        Watch(FileWatcher& watcher, std::uint64_t id) : m_watcher(watcher), m_id(id) {}
        FileWatcher& m_watcher;
        std::uint64_t m_id;
    };
    std::unique_ptr<Watch> watch(const QString& path, std::function<void(Change)> changed);

private:
    struct Entry {
        std::string folder;
        std::string name;
        std::function<void(Change)> changed;
        int folderWatch = -1;
        int fileWatch = -1;
    };
    int addWatch(const std::string& path, std::uint64_t id);
    void removeWatch(int wd, std::uint64_t id);
    void unwatch(std::uint64_t id);
    void rewatchFile(std::uint64_t id);
    void readEvents();

    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::map<std::uint64_t, Entry> m_entries;
    // Who uses each inotify watch: a folder holding several open files has one.
    std::map<int, std::set<std::uint64_t>> m_users;
    std::uint64_t m_nextId = 1;
};

} // namespace folio::server
