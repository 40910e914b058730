// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/document/FileWatcher.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

namespace folio::server {

namespace {

// One mask for every watch: inotify keeps one mask per watched inode, shared by whoever asked, so
// a folder watched for one file and a file in it watched for itself must ask the same. Opening
// and reading (the server's own reads among them) are left out.
constexpr std::uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO
    | IN_DELETE_SELF | IN_MOVE_SELF;

} // namespace

FileWatcher::FileWatcher()
{
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { readEvents(); });
}

FileWatcher::~FileWatcher()
{
    m_notifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
}

FileWatcher::Watch::~Watch()
{
    m_watcher.unwatch(m_id);
}

void FileWatcher::Watch::rewatchFile()
{
    m_watcher.rewatchFile(m_id);
}

int FileWatcher::addWatch(const std::string& path, std::uint64_t id)
{
    if (m_fd < 0)
        return -1;
    const int wd = inotify_add_watch(m_fd, path.c_str(), kMask);
    if (wd >= 0)
        m_users[wd].insert(id);
    return wd;
}

void FileWatcher::removeWatch(int wd, std::uint64_t id)
{
    auto it = m_users.find(wd);
    if (wd < 0 || it == m_users.end())
        return;
    it->second.erase(id);
    if (it->second.empty()) {
        inotify_rm_watch(m_fd, wd);
        m_users.erase(it);
    }
}

std::unique_ptr<FileWatcher::Watch> FileWatcher::watch(const QString& path, std::function<void(Change)> changed)
{
    const std::uint64_t id = m_nextId++;
    const QFileInfo info(path);
    Entry entry;
    entry.folder = QFile::encodeName(info.absolutePath()).toStdString();
    entry.name = QFile::encodeName(info.fileName()).toStdString();
    entry.changed = std::move(changed);
    entry.folderWatch = addWatch(entry.folder, id);
    entry.fileWatch = addWatch(QFile::encodeName(info.absoluteFilePath()).toStdString(), id);
    m_entries.emplace(id, std::move(entry));
    return std::unique_ptr<Watch>(new Watch(*this, id));
}

void FileWatcher::rewatchFile(std::uint64_t id)
{
    auto it = m_entries.find(id);
    if (it == m_entries.end())
        return;
    Entry& entry = it->second;
    const int old = entry.fileWatch;
    entry.fileWatch = addWatch(entry.folder + "/" + entry.name, id);
    // The same file again has the same watch (inotify gives one per inode), which stays this
    // entry's: only another one's is let go.
    if (old != entry.fileWatch)
        removeWatch(old, id);
}

void FileWatcher::unwatch(std::uint64_t id)
{
    auto it = m_entries.find(id);
    if (it == m_entries.end())
        return;
    removeWatch(it->second.folderWatch, id);
    removeWatch(it->second.fileWatch, id);
    m_entries.erase(it);
}

void FileWatcher::readEvents()
{
    alignas(inotify_event) char buffer[16 * 1024];
    // Per watch, what the last event that tells about the file's bytes said: a write (or a new
    // file at the name) after the end of one means the writer, or another, is at work again.
    std::map<std::uint64_t, Change> changed;
    const auto saw = [&changed](std::uint64_t id, std::uint32_t mask) {
        auto [it, added] = changed.try_emplace(id, Change::Pending);
        if (mask & (IN_MODIFY | IN_CREATE))
            it->second = Change::Pending;
        else if (mask & (IN_CLOSE_WRITE | IN_MOVED_TO))
            it->second = Change::WriteEnded;
    };
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                // Events were lost: every watched file may have changed.
                for (const auto& [id, entry] : m_entries)
                    saw(id, IN_MODIFY);
                continue;
            }
            auto users = m_users.find(event->wd);
            if (users == m_users.end())
                continue;
            for (std::uint64_t id : users->second) {
                const Entry& entry = m_entries.at(id);
                // An event in a folder counts for the files whose name it names.
                if (event->wd == entry.folderWatch && event->wd != entry.fileWatch && (event->len == 0 || entry.name != event->name))
                    continue;
                saw(id, event->mask);
            }
            // The kernel has dropped a watch whose file is gone.
            if (event->mask & IN_IGNORED) {
                for (std::uint64_t id : users->second) {
                    Entry& entry = m_entries.at(id);
                    if (entry.fileWatch == event->wd)
                        entry.fileWatch = -1;
                    if (entry.folderWatch == event->wd)
                        entry.folderWatch = -1;
                }
                m_users.erase(users);
            }
        }
    }
    // Called once each, after reading: a callback may end other watches, or its own.
    for (const auto& [id, change] : changed) {
        auto it = m_entries.find(id);
        if (it != m_entries.end()) {
            const auto callback = it->second.changed;
            callback(change);
        }
    }
}

} // namespace folio::server
