// HID on Windows: SetupAPI lists the HID interfaces, HID.DLL (loaded by name
// at run time) reads their ids, the device is opened once for synchronous
// writes and once for overlapped reads, and device-interface notices come
// through RegisterDeviceNotificationA.

#include "platform/hid.h"
#include "platform/win32/hid_read_win32.h"
#include "platform/win32/native_window.h"
#include "platform/win32/utf16.h"

// After our own headers: <windows.h> defines WM_DEVICECHANGE, DBT_* and
// WM_USER as macros of the same values.
#include <windows.h>

#include <dbt.h>
#include <setupapi.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quillon::platform {
namespace {

using GetHidGuidFn = void(__stdcall*)(GUID*);
using GetAttributesFn = BOOLEAN(__stdcall*)(HANDLE, void*);
using GetStringFn = BOOLEAN(__stdcall*)(HANDLE, void*, ULONG);

// HIDD_ATTRIBUTES as HID.DLL fills it.
struct HidAttributes {
    // Must hold the structure's size before the call. The fields take 4 + 2 + 2 + 2 = 10 bytes,
    // and the alignment of ULONG pads them to 12.
    ULONG Size;
    USHORT VendorID;
    USHORT ProductID;
    USHORT VersionNumber;
};
static_assert(sizeof(HidAttributes) == 12);

// HID.DLL, loaded once and never unloaded. Without it, or without its two
// entries, no device is ever found.
struct HidLibrary {
    HMODULE module = nullptr;
    GetHidGuidFn getHidGuid = nullptr;
    GetAttributesFn getAttributes = nullptr;
    GetStringFn getManufacturer = nullptr;
    GetStringFn getProduct = nullptr;
    GetStringFn getSerial = nullptr;

    // Entries are looked up by name, and one that is missing stays nullptr. The three string
    // entries are optional: ReadString gives an empty string without them.
    HidLibrary() {
        // cppcheck-suppress noDestructor ; one for the process, kept to its end
        module = LoadLibraryA("HID.DLL");
        if (module == nullptr) {
            return;
        }
        getHidGuid = Entry<GetHidGuidFn>("HidD_GetHidGuid");
        getAttributes = Entry<GetAttributesFn>("HidD_GetAttributes");
        getManufacturer = Entry<GetStringFn>("HidD_GetManufacturerString");
        getProduct = Entry<GetStringFn>("HidD_GetProductString");
        getSerial = Entry<GetStringFn>("HidD_GetSerialNumberString");
    }
    HidLibrary(const HidLibrary&) = delete;
    HidLibrary& operator=(const HidLibrary&) = delete;
    bool Usable() const { return getHidGuid != nullptr && getAttributes != nullptr; }

    template <typename Fn>
    Fn Entry(const char* name) const {
        // GetProcAddress hands back a generic function address.
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
};

HidLibrary& Library() {
    // Built on the first call; the language guarantees a single construction even when several
    // threads arrive together.
    static HidLibrary library;
    return library;
}

// Leaves guid untouched and returns false when HID.DLL cannot be used, so callers must check the
// result before filtering by it.
bool HidClassGuid(GUID& guid) {
    HidLibrary& hid = Library();
    if (!hid.Usable()) {
        return false;
    }
    hid.getHidGuid(&guid);
    return true;
}

// Writes the ids only on success. Enumerate relies on this: a device that does not answer keeps
// the values its info started with.
bool ReadIds(HANDLE device, std::uint16_t& vendorId, std::uint16_t& productId) {
    HidAttributes attributes{};
    attributes.Size = sizeof attributes;
    if (!Library().Usable() || !Library().getAttributes(device, &attributes)) {
        return false;
    }
    vendorId = attributes.VendorID;
    productId = attributes.ProductID;
    return true;
}

std::string ReadString(GetStringFn get, HANDLE device) {
    // 128 characters of 2 bytes make 256 bytes; the call is offered 254, so the last character
    // stays zero and Narrow finds an end.
    wchar_t text[128] = {};
    // Room for the zero: the device may fill the buffer to its end.
    if (get == nullptr || !get(device, text, sizeof text - sizeof(wchar_t))) {
        return {};
    }
    return Narrow(text);
}

// Both share flags are needed because Open opens the same path twice: without them the second open
// would meet a sharing violation. Returns INVALID_HANDLE_VALUE on failure, not nullptr.
HANDLE OpenDevice(const std::string& path, DWORD access, DWORD flags) {
    return CreateFileW(Widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

// Owns both handles and closes them. Two are used because a synchronous handle runs one operation
// at a time, so a write on it would wait behind a pending read, while an overlapped handle needs
// an OVERLAPPED for each transfer.
class Win32HidConnection final : public HidConnection {
  public:
    Win32HidConnection(HANDLE writeHandle, HANDLE readHandle)
        : m_write(writeHandle), m_read(readHandle) {}
    ~Win32HidConnection() override {
        CloseHandle(m_write);
        CloseHandle(m_read);
    }
    Win32HidConnection(const Win32HidConnection&) = delete;
    Win32HidConnection& operator=(const Win32HidConnection&) = delete;

    bool GetIds(std::uint16_t& vendorId, std::uint16_t& productId) override {
        return ReadIds(m_read, vendorId, productId);
    }

    // Blocks until the device has taken the report. The buffer must hold HID_REPORT_SIZE bytes
    // with the report id first.
    int Write(const std::uint8_t* report) override {
        DWORD written = 0;
        if (!WriteFile(m_write, report, static_cast<DWORD>(HID_REPORT_SIZE), &written, nullptr)) {
            return -1;
        }
        return static_cast<int>(written);
    }

    // Returns HID_PAYLOAD_SIZE for a report, 0 when none came in time and -1 on failure. A
    // timeoutMs of -1 converts to INFINITE and waits without limit.
    int Read(std::uint8_t* payload, int timeoutMs) override {
        // The report and the record live until the read has finished, even
        // when it is cancelled.
        std::uint8_t report[HID_REPORT_SIZE] = {};
        OVERLAPPED overlapped{};
        // Auto-reset and unsignalled, one for each read, so a completion left from an earlier read
        // cannot end this wait.
        overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (overlapped.hEvent == nullptr) {
            return -1;
        }
        DWORD got = 0;
        // A read that finishes at once also signals the event, so both cases take the same path
        // below. The byte count is left to GetOverlappedResult, as ReadFile cannot give it
        // reliably for an overlapped read.
        if (!ReadFile(m_read, report, static_cast<DWORD>(HID_REPORT_SIZE), nullptr, &overlapped) &&
            GetLastError() != ERROR_IO_PENDING) {
            CloseHandle(overlapped.hEvent);
            return -1;  // the device is gone or refuses
        }
        // A successful wait resets the event, but GetOverlappedResult does not wait on it again
        // then: the record already says that the read is complete.
        const bool inTime =
            WaitForSingleObject(overlapped.hEvent, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
        if (!inTime) {
            // Cancels only what the calling thread issued on this handle, which suits a read
            // started and cancelled in the same call.
            CancelIo(m_read);
        }
        // Waited for even after a cancel: the buffers must outlive the read,
        // and a report that completed before the cancel is still delivered.
        const bool succeeded = GetOverlappedResult(m_read, &overlapped, &got, TRUE) != FALSE;
        // If 65 bytes land just after the time-out, succeeded is true and the result is 64. A read
        // that was really cancelled gives 0, and one that failed within the wait gives -1.
        const int result = HidReadOutcome(inTime, succeeded, got);
        // The payload is written only for a full report, skipping the report id in the first byte.
        if (result > 0) {
            std::memcpy(payload, report + 1, HID_PAYLOAD_SIZE);
        }
        CloseHandle(overlapped.hEvent);
        return result;
    }

  private:
    HANDLE m_write;
    HANDLE m_read;
};

// Device notices for a window that has no HWND of its own (the terminal's):
// a message-only window on its own thread receives them and posts them on.
class NoticeForwarder {
  public:
    explicit NoticeForwarder(WindowHandle window) : m_window(window) {
        // Started in the body, not in the initializer list: m_thread is declared before the mutex,
        // the condition variable and the flags that Run uses, so an earlier start could touch them
        // before they exist.
        m_thread = std::thread([this] { Run(); });
        std::unique_lock lock(m_lock);
        // Waits until Run has either registered or given up, so Registered has its final answer
        // when the constructor returns.
        m_started.wait(lock, [this] { return m_ready; });
    }
    ~NoticeForwarder() {
        // Zero means that registration failed and Run is ending without a message loop, so there
        // is nothing to stop. Otherwise WM_QUIT makes GetMessageA return 0.
        if (m_threadId != 0) {
            PostThreadMessageA(m_threadId, WM_QUIT, 0, 0);
        }
        m_thread.join();
    }
    NoticeForwarder(const NoticeForwarder&) = delete;
    NoticeForwarder& operator=(const NoticeForwarder&) = delete;

    bool Registered() const { return m_notification != nullptr; }

  private:
    static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_DEVICECHANGE) {
            // Null for messages that arrive while the window is being created, before Run stores
            // the pointer.
            auto* self = reinterpret_cast<NoticeForwarder*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
            if (self != nullptr) {
                WindowMessage posted;
                posted.message = WM_DEVICECHANGE;
                posted.wParam = wParam;
                // What lParam points to is valid only during this call, so the notice is read into
                // a value before it is posted.
                posted.device = win32::ReadDeviceBroadcast(reinterpret_cast<const void*>(lParam));
                PostWindowMessage(self->m_window, std::move(posted));
            }
            return TRUE;
        }
        return DefWindowProcA(hwnd, message, wParam, lParam);
    }

    void Run() {
        static const char* const kClass = "QuillonDeviceNotices";
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = Procedure;
        windowClass.hInstance = GetModuleHandleA(nullptr);
        windowClass.lpszClassName = kClass;
        RegisterClassA(&windowClass);  // fails harmlessly when already registered
        // Created here because a window's messages are handled by the thread that created it.
        // HWND_MESSAGE makes it message-only: never shown, and given no broadcasts, so device
        // notices need the registration below.
        HWND hwnd = CreateWindowExA(0, kClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    windowClass.hInstance, nullptr);
        GUID guid{};
        if (hwnd != nullptr && HidClassGuid(guid)) {
            // Stored before registering, so the first notice already finds its forwarder.
            SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
            DEV_BROADCAST_DEVICEINTERFACE_A filter{};
            filter.dbcc_size = sizeof filter;
            filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            filter.dbcc_classguid = guid;
            m_notification =
                RegisterDeviceNotificationA(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        }
        {
            // Set under the lock together with m_ready, so the constructor's thread sees the id
            // and m_notification once its wait ends.
            std::lock_guard lock(m_lock);
            m_threadId = m_notification != nullptr ? GetCurrentThreadId() : 0;
            m_ready = true;
        }
        m_started.notify_one();
        if (m_notification != nullptr) {
            MSG message;
            // Device notices are sent rather than queued, and Windows delivers them to Procedure
            // while GetMessageA waits. The loop ends on WM_QUIT (0) or an error (-1).
            while (GetMessageA(&message, nullptr, 0, 0) > 0) {
                DispatchMessageA(&message);
            }
            UnregisterDeviceNotification(m_notification);
        }
        if (hwnd != nullptr) {
            // DestroyWindow works only on the thread that created the window, so this cleanup
            // belongs here and not in the destructor.
            DestroyWindow(hwnd);
        }
    }

    WindowHandle m_window;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_started;
    bool m_ready = false;
    DWORD m_threadId = 0;
    HDEVNOTIFY m_notification = nullptr;
};

class Win32HidBackend final : public HidBackend {
  public:
    std::vector<HidInterfaceInfo> Enumerate() override {
        std::vector<HidInterfaceInfo> found;
        GUID guid{};
        if (!HidClassGuid(guid)) {
            return found;
        }
        const HDEVINFO set =
            SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) {
            return found;
        }
        // In member-index order: the first matching device is the one opened.
        for (DWORD index = 0;; ++index) {
            SP_DEVICE_INTERFACE_DATA data{};
            data.cbSize = sizeof data;
            // Fails once index passes the last interface, which is the normal way out of the loop.
            if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &data)) {
                break;
            }
            std::string path;
            // One interface without a readable path is skipped; the rest are still listed.
            if (!DevicePath(set, data, path)) {
                continue;
            }
            HidInterfaceInfo info;
            info.path = path;
            // No access needed for the ids and strings; devices held
            // exclusively by the system (keyboards) still answer.
            HANDLE device = OpenDevice(path, 0, 0);
            if (device != INVALID_HANDLE_VALUE) {
                ReadIds(device, info.vendorId, info.productId);
                info.manufacturer = ReadString(Library().getManufacturer, device);
                info.product = ReadString(Library().getProduct, device);
                info.serial = ReadString(Library().getSerial, device);
                CloseHandle(device);
            }
            // Listed even when it could not be opened, with its path but without ids or strings.
            found.push_back(std::move(info));
        }
        SetupDiDestroyDeviceInfoList(set);
        return found;
    }

    // Succeeds only when both handles open, and the connection then owns them. On failure nothing
    // stays open, and error is set if the caller gave a pointer.
    std::unique_ptr<HidConnection> Open(const std::string& path, int* error) override {
        HANDLE writeHandle = OpenDevice(path, GENERIC_READ | GENERIC_WRITE, 0);
        if (writeHandle == INVALID_HANDLE_VALUE) {
            SetError(error);
            return nullptr;
        }
        HANDLE readHandle = OpenDevice(path, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
        if (readHandle == INVALID_HANDLE_VALUE) {
            // Before CloseHandle, which may replace the last error that SetError reads.
            SetError(error);
            CloseHandle(writeHandle);
            return nullptr;
        }
        return std::make_unique<Win32HidConnection>(writeHandle, readHandle);
    }

    // A window with a recorded HWND gets its notices straight from the system; others go through a
    // forwarder thread. An id is stored in one of the two maps, and a failure stores nothing.
    HidNotification RegisterNotification(WindowHandle window) override {
        std::lock_guard lock(m_lock);
        // Taken before the outcome is known, so a failed attempt leaves a gap: if the first fails,
        // the next gets 2.
        const HidNotification id = m_next++;
        if (void* hwnd = win32::NativeWindow(window)) {
            GUID guid{};
            if (!HidClassGuid(guid)) {
                return NO_HID_NOTIFICATION;
            }
            // The whole HID class: the window sorts out its own device by path.
            DEV_BROADCAST_DEVICEINTERFACE_A filter{};
            filter.dbcc_size = sizeof filter;
            filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            filter.dbcc_classguid = guid;
            const HDEVNOTIFY notification = RegisterDeviceNotificationA(
                static_cast<HWND>(hwnd), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
            if (notification == nullptr) {
                return NO_HID_NOTIFICATION;
            }
            m_windowNotices[id] = notification;
            return id;
        }
        // The constructor waits for its thread while m_lock is held. That cannot deadlock, as Run
        // uses only the forwarder's own lock.
        auto forwarder = std::make_unique<NoticeForwarder>(window);
        if (!forwarder->Registered()) {
            return NO_HID_NOTIFICATION;
        }
        m_forwarders[id] = std::move(forwarder);
        return id;
    }

    // An id found in neither map is ignored, so unregistering twice or passing a failed
    // registration's result does nothing.
    void UnregisterNotification(HidNotification notification) override {
        std::unique_ptr<NoticeForwarder> forwarder;
        {
            std::lock_guard lock(m_lock);
            if (const auto it = m_windowNotices.find(notification); it != m_windowNotices.end()) {
                UnregisterDeviceNotification(it->second);
                m_windowNotices.erase(it);
            }
            if (const auto it = m_forwarders.find(notification); it != m_forwarders.end()) {
                // Moved out so that erasing the entry does not run the destructor, and its join,
                // under the lock.
                forwarder = std::move(it->second);
                m_forwarders.erase(it);
            }
        }
        // Joined outside the lock: its thread may be posting a notice.
        forwarder.reset();
    }

  private:
    // Must follow the failed call directly, since it reads the thread's last error. Access denied
    // becomes EACCES, any other cause ENODEV.
    static void SetError(int* error) {
        if (error != nullptr) {
            *error = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENODEV;
        }
    }

    static bool DevicePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data, std::string& path) {
        DWORD size = 0;
        // With no buffer this call is expected to fail; it is made for the size it reports, so its
        // result is not tested.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr);
        // Also catches a size still at 0 because the call failed for another reason.
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
            return false;
        }
        // The record's fixed part is its size field and one character, padded
        // to the word size: sizeof gives exactly that for this build.
        std::vector<std::uint8_t> buffer(size);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr)) {
            return false;
        }
        // Bounds the search for the terminator by the record itself. For a path of 10 characters,
        // size is 4 + 11 * 2 = 26, room is (26 - 4) / 2 = 11, and the loop stops at length 10.
        const std::size_t room =
            (size - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(wchar_t);
        std::size_t length = 0;
        while (length < room && detail->DevicePath[length] != L'\0') {
            ++length;
        }
        path = Narrow(std::wstring_view(detail->DevicePath, length));
        return true;
    }

    std::mutex m_lock;
    HidNotification m_next = 1;
    std::map<HidNotification, HDEVNOTIFY> m_windowNotices;
    std::map<HidNotification, std::unique_ptr<NoticeForwarder>> m_forwarders;
};

}  // namespace

// One backend for the whole process, built on the first call. Callers get a reference to it and
// must not delete it.
HidBackend& SystemHidBackend() {
    static Win32HidBackend backend;
    return backend;
}

}  // namespace quillon::platform
