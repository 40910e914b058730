// SPDX-License-Identifier: AGPL-3.0-or-later
#include "server/document/FileWatcher.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace folio::server {

namespace {

// One mask for every watch: inotify keeps one mask per watched inode, shared by whoever asked, so
// a folder watched for one file and a file in it watched for itself must ask the same. Opening
// and reading (the server's own reads among them) are left out.
constexpr std::uint32_t kMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO
    | IN_DELETE_SELF | IN_MOVE_SELF;

} // namespace

namespace {

// The folder that holds `path` ("/" holds itself).
std::string parentOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// The component of `below` that comes right after its ancestor `folder`.
std::string nextComponent(const std::string& folder, const std::string& below)
{
    const std::size_t start = folder == "/" ? 1 : folder.size() + 1;
    if (below.size() <= start)
        return {};
    return below.substr(start, below.find('/', start) - start);
}

} // namespace

FileWatcher::FileWatcher(bool useInotify)
{
    m_pollTimer = std::make_unique<QTimer>();
    m_pollTimer->setInterval(kPollMs);
    QObject::connect(m_pollTimer.get(), &QTimer::timeout, [this] { poll(); });
    m_useInotify = useInotify;
    if (useInotify && !openInstance())
        std::fprintf(stderr, "folio-server: no inotify instance (%s): open files are checked every %d ms instead\n",
                     std::strerror(errno), kPollMs);
}

bool FileWatcher::openInstance()
{
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0)
        return false;
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { readEvents(); });
    return true;
}

void FileWatcher::startPolling(Entry& entry, int error)
{
    if (entry.polled)
        return;
    entry.polled = true;
    entry.last = stateOf(entry.folder + "/" + entry.name);
    if (m_fd >= 0)
        std::fprintf(stderr, "folio-server: cannot watch %s/%s (%s): it is checked every %d ms instead\n", entry.folder.c_str(),
                     entry.name.c_str(), std::strerror(error), kPollMs);
    m_pollTimer->start();
}

FileWatcher::~FileWatcher()
{
    m_pollTimer.reset();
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

bool FileWatcher::polled(const Watch& watch) const
{
    auto it = m_entries.find(watch.m_id);
    return it != m_entries.end() && it->second.polled;
}

int FileWatcher::addWatch(const std::string& path, std::uint64_t id)
{
    if (m_fd < 0) {
        errno = ENOSYS;
        return -1;
    }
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
    // One watch may serve an entry twice over (the folder above the one watched becomes the one
    // watched): it stays while the entry has it in any of its places.
    if (auto entry = m_entries.find(id); entry != m_entries.end()) {
        const Entry& e = entry->second;
        if (wd == e.folderWatch || wd == e.parentWatch || wd == e.fileWatch)
            return;
    }
    it->second.erase(id);
    if (it->second.empty()) {
        inotify_rm_watch(m_fd, wd);
        m_users.erase(it);
    }
}

FileWatcher::FileState FileWatcher::stateOf(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return FileState {true,
                      static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

std::unique_ptr<FileWatcher::Watch> FileWatcher::watch(const QString& path, std::function<void(Change)> changed)
{
    const std::uint64_t id = m_nextId++;
    const QFileInfo info(path);
    Entry entry;
    entry.folder = QFile::encodeName(info.absolutePath()).toStdString();
    entry.name = QFile::encodeName(info.fileName()).toStdString();
    entry.changed = std::move(changed);
    m_entries.emplace(id, std::move(entry));
    resolve(id);
    return std::unique_ptr<Watch>(new Watch(*this, id));
}

bool FileWatcher::resolve(std::uint64_t id)
{
    Entry& entry = m_entries.at(id);
    const bool hadFolder = entry.folderWatch >= 0 && entry.watched == entry.folder;
    // The nearest folder that exists, from the file's own upwards.
    std::string at = entry.folder;
    int wd = -1;
    int error = 0;
    for (int tries = 0; tries < 64; ++tries) {
        wd = addWatch(at, id);
        if (wd < 0) {
            error = errno;
            if ((error != ENOENT && error != ENOTDIR) || at == "/")
                break;
            at = parentOf(at);
            continue;
        }
        // A folder below that was made after it was found missing and before the folder above
        // was watched tells that one nothing: it is looked for again from the file's folder.
        struct stat below {};
        if (at == entry.folder || ::stat((at + "/" + nextComponent(at, entry.folder)).c_str(), &below) != 0)
            break;
        removeWatch(wd, id);
        wd = -1;
        at = entry.folder;
    }
    if (wd < 0) {
        // No watch at all: the path is looked at by the interval instead.
        const int old[] = {entry.folderWatch, entry.parentWatch, entry.fileWatch};
        entry.folderWatch = entry.parentWatch = entry.fileWatch = -1;
        for (int stale : old)
            removeWatch(stale, id);
        entry.watched.clear();
        startPolling(entry, error);
        return false;
    }
    // Each place takes its new watch before the old one is let go: the same folder again has the
    // same watch (inotify gives one per inode), which stays this entry's.
    const int old[] = {entry.folderWatch, entry.parentWatch, entry.fileWatch};
    entry.folderWatch = wd;
    entry.watched = at;
    // Why a watch that the path needs could not be had; a file that is not there (yet) needs
    // none, its folder's watch hears of it.
    int missing = 0;
    entry.parentWatch = at == "/" ? -1 : addWatch(parentOf(at), id);
    if (at != "/" && entry.parentWatch < 0)
        missing = errno;
    entry.fileWatch = at == entry.folder ? addWatch(entry.folder + "/" + entry.name, id) : -1;
    if (at == entry.folder && entry.fileWatch < 0 && errno != ENOENT)
        missing = errno;
    for (int stale : old)
        removeWatch(stale, id);
    if (missing != 0) {
        // Watched in part (the watches ran out half way): what the missing watches would have
        // heard of (the file rewritten where a link leads, the folder removed) is looked for by
        // the interval, until they can be had.
        startPolling(entry, missing);
    } else if (entry.polled) {
        entry.polled = false;
        std::fprintf(stderr, "folio-server: %s/%s is watched again\n", entry.folder.c_str(), entry.name.c_str());
    }
    return !hadFolder && at == entry.folder;
}

void FileWatcher::rewatchFile(std::uint64_t id)
{
    auto it = m_entries.find(id);
    if (it == m_entries.end() || it->second.polled)
        return;
    Entry& entry = it->second;
    if (entry.watched != entry.folder) {
        resolve(id);
        return;
    }
    const int old = entry.fileWatch;
    entry.fileWatch = addWatch(entry.folder + "/" + entry.name, id);
    const int error = entry.fileWatch < 0 ? errno : 0;
    // The same file again has the same watch (inotify gives one per inode), which stays this
    // entry's: only another one's is let go.
    if (old != entry.fileWatch)
        removeWatch(old, id);
    if (error != 0 && error != ENOENT)
        startPolling(entry, error);
}

void FileWatcher::unwatch(std::uint64_t id)
{
    auto it = m_entries.find(id);
    if (it == m_entries.end())
        return;
    const int old[] = {it->second.folderWatch, it->second.parentWatch, it->second.fileWatch};
    m_entries.erase(it);
    for (int stale : old)
        removeWatch(stale, id);
    if (m_pollTimer && std::none_of(m_entries.begin(), m_entries.end(), [](const auto& e) { return e.second.polled; }))
        m_pollTimer->stop();
}

void FileWatcher::poll()
{
    std::vector<std::uint64_t> changed;
    std::vector<std::uint64_t> polled;
    for (auto& [id, entry] : m_entries)
        if (entry.polled)
            polled.push_back(id);
    // An instance may be had again too (another program closed its own).
    if (m_fd < 0 && m_useInotify)
        openInstance();
    for (std::uint64_t id : polled) {
        // Watches may be had again (another program let go of its own): the path is watched then,
        // and looked at once more, since it may have changed meanwhile.
        if (m_fd >= 0)
            resolve(id);
        Entry& entry = m_entries.at(id);
        const FileState now = stateOf(entry.folder + "/" + entry.name);
        if (!entry.polled || now != entry.last)
            changed.push_back(id);
        entry.last = now;
    }
    if (std::none_of(m_entries.begin(), m_entries.end(), [](const auto& e) { return e.second.polled; }))
        m_pollTimer->stop();
    // Called once each, after looking: a callback may end other watches, or its own.
    for (std::uint64_t id : changed) {
        auto it = m_entries.find(id);
        if (it != m_entries.end()) {
            const auto callback = it->second.changed;
            callback(Change::Pending);
        }
    }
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
    // The entries whose watched folder went, or whose missing folder may have come back.
    std::set<std::uint64_t> climb;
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
                // Events were lost: every watched file may have changed, and any folder gone.
                for (const auto& [id, entry] : m_entries) {
                    saw(id, IN_MODIFY);
                    climb.insert(id);
                }
                continue;
            }
            auto users = m_users.find(event->wd);
            if (users == m_users.end())
                continue;
            constexpr std::uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;
            for (std::uint64_t id : users->second) {
                const Entry& entry = m_entries.at(id);
                const std::string named = event->len > 0 ? std::string(event->name) : std::string();
                if (event->wd == entry.fileWatch) {
                    saw(id, event->mask);
                    continue;
                }
                if (event->wd == entry.parentWatch) {
                    // The folder watched went from its name, or another came in its place.
                    if ((event->mask & (IN_DELETE | IN_MOVED_FROM | IN_CREATE | IN_MOVED_TO | kFolderGone)) &&
                        (named.empty() || named == nextComponent(parentOf(entry.watched), entry.watched)))
                        climb.insert(id);
                    continue;
                }
                if (event->wd != entry.folderWatch)
                    continue;
                // The folder watched was removed or renamed away: it no longer stands for its path.
                if (event->mask & kFolderGone) {
                    climb.insert(id);
                    continue;
                }
                if (entry.watched != entry.folder) {
                    // A folder above the missing one: what matters is the next folder down.
                    if ((event->mask & (IN_CREATE | IN_MOVED_TO)) && named == nextComponent(entry.watched, entry.folder))
                        climb.insert(id);
                    continue;
                }
                // An event in a folder counts for the files whose name it names.
                if (named == entry.name)
                    saw(id, event->mask);
            }
            // The kernel has dropped a watch whose file or folder is gone.
            if (event->mask & IN_IGNORED) {
                for (std::uint64_t id : users->second) {
                    Entry& entry = m_entries.at(id);
                    if (entry.fileWatch == event->wd)
                        entry.fileWatch = -1;
                    if (entry.folderWatch == event->wd)
                        entry.folderWatch = -1;
                    if (entry.parentWatch == event->wd)
                        entry.parentWatch = -1;
                }
                m_users.erase(users);
            }
        }
    }
    // Folders come and go: each entry concerned watches the nearest folder there is now. Once the
    // file's own folder is there again, something may be at its name already.
    for (std::uint64_t id : climb)
        if (m_entries.count(id) && resolve(id))
            saw(id, IN_CREATE);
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
