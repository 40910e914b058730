// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Watches the paths of open documents for changes, through one inotify instance for the server:
// the file itself (a rewrite in place, also through a symbolic link) and its name in its folder
// (a new file put in its place by rename, a file created anew, the name removed). A folder that is
// removed or renamed away is followed too (heard of in the folder above it): the nearest folder
// above it that exists is watched, and the watch climbs back down as the folders come back, until the file's own folder is watched
// again. A path that not every watch it needs can be had for (the user's inotify instances or
// watches used up) is checked instead every kPollMs for a change of the file's state, and watched
// again once they can be had; the log says so. Changes are reported on the thread that made the
// watcher, from its event loop.

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

class QSocketNotifier;
class QTimer;

namespace folio::server {

class FileWatcher {
public:
    // How often a path without a watch is looked at.
    static constexpr int kPollMs = 1000;

    // Without inotify (`useInotify` false, as when the system gives no instance) every path is
    // checked at the interval.
    explicit FileWatcher(bool useInotify = true);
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

    // Whether the path is looked at by the interval rather than watched (for tests and the log).
    bool polled(const Watch& watch) const;

private:
    // What polling compares: the file at the path (through links), or that there is none.
    struct FileState {
        bool exists = false;
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modified = 0, changed = 0;  // nanoseconds
        bool operator==(const FileState&) const = default;
    };
    static FileState stateOf(const std::string& path);

    struct Entry {
        std::string folder;  // the file's folder
        std::string name;
        std::function<void(Change)> changed;
        // The folder watched: the file's own, or while it is missing the nearest one above it.
        std::string watched;
        int folderWatch = -1;
        // The folder above the one watched: a folder that holds a file still open (as the
        // server holds its documents) is not gone for inotify until the file is closed, so its
        // removal is heard of only where its name was.
        int parentWatch = -1;
        int fileWatch = -1;
        bool polled = false;
        FileState last;
    };
    // The inotify instance, where one can be had.
    bool openInstance();
    // The entry is looked at by the interval from now on (keeping the watches it has), for
    // `error`, which the log tells once.
    void startPolling(Entry& entry, int error);
    int addWatch(const std::string& path, std::uint64_t id);
    void removeWatch(int wd, std::uint64_t id);
    // Watches the file's folder, or the nearest that exists above it, and the file when its folder
    // is watched; falls back to polling when no watch can be had. Answers whether the file's own
    // folder is watched now where it was not before.
    bool resolve(std::uint64_t id);
    void unwatch(std::uint64_t id);
    void rewatchFile(std::uint64_t id);
    void readEvents();
    void poll();

    bool m_useInotify = true;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::unique_ptr<QTimer> m_pollTimer;
    std::map<std::uint64_t, Entry> m_entries;
    // Who uses each inotify watch: a folder holding several open files has one.
    std::map<int, std::set<std::uint64_t>> m_users;
    std::uint64_t m_nextId = 1;
};

} // namespace folio::server
