#include "reader/startup.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "http/client.h"
#include "platform/platform.h"
#include "reader/flags.h"
#include "reader/request_log.h"
#include "sitetree/carried.h"

namespace program {

const char* const kBuiltInContentVersion = CORVANE_CONTENT_VERSION;

namespace {

std::optional<WindowHook>& hookSlot() {
    static std::optional<WindowHook> hook;
    return hook;
}

void openBrowserOrWarn(const std::string& url) {
    if (auto st = openBrowser(url); !st) base::log::printf("[警告] 自动打开浏览器失败: %v", st.error());
}

int runHeadless(std::shared_ptr<http::Server> server, const Options& options) {
    // The interrupt watch, the first of the program's threads (under a task limit the server takes what is
    // left): the first interrupt starts a graceful shutdown with a 5-second limit. It runs on the watch's
    // own thread, which has nothing else to do; serving ends at once and the program with it.
    platform::watchInterrupt([server, started = std::make_shared<std::once_flag>()] {
        std::call_once(*started, [&] { (void)server->Shutdown(std::chrono::seconds(5)); });
    });

    const std::string localURL = "http://" + listenAddress(options);
    auto ready = [localURL, open = options.open](bool wait) {
        if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (open) openBrowserOrWarn(localURL);
        base::log::printf("version %s", kBuiltInContentVersion);
        base::log::printf("离线文档已就绪: %s", localURL);
    };
    try {
        std::thread(ready, true).detach();
    } catch (const std::system_error&) {
        ready(false);  // no thread to spare: the ready task's work is done before serving, without its wait
    }

    auto served = server->ListenAndServe();
    if (served || http::isServerClosed(served.error())) return 0;
    if (isAddrInUse(served.error()) && checkServiceAvailable(localURL)) {
        base::log::printf("检测到已有实例运行，直接打开 %s", localURL);
        openBrowserOrWarn(localURL);
        return 0;
    }
    base::log::fatalf("服务异常退出: %v", served.error());
}

}  // namespace

http::ServerConfig serverConfig(const std::string& addr, http::HandlerPtr handler) {
    http::ServerConfig c;
    c.addr = addr;
    c.handler = std::move(handler);
    c.readHeaderTimeout = std::chrono::seconds(10);
    c.readTimeout = std::chrono::seconds(30);
    c.writeTimeout = std::chrono::seconds(30);
    c.idleTimeout = std::chrono::seconds(120);
    return c;
}

void installWindowRunner(WindowHook hook) { hookSlot() = std::move(hook); }

const WindowHook* windowRunner() { return hookSlot() ? &*hookSlot() : nullptr; }

base::Status openBrowser(const std::string& url) { return platform::openBrowser(url); }

bool isAddrInUse(const base::Error& err) { return platform::isAddrInUse(err); }

bool checkServiceAvailable(const std::string& url) {
    // Whatever answers counts, as soon as its header has arrived.
    http::Client client(http::ClientConfig{.timeout = std::chrono::seconds(2), .caFile = {}, .proxy = {}});
    bool answered = false;
    (void)client.get(
        base::Context::background(), url,
        [&](const http::ClientResponse&) -> base::Status {
            answered = true;
            return base::fail("answered");  // nothing more is needed
        },
        nullptr);
    return answered;
}

int run(const std::string& program, const std::vector<std::string>& args) {
    platform::raiseOpenFileLimit();  // many connections, each a descriptor
    const WindowHook* hook = windowRunner();
    const bool withInstall = hook && hook->importPackage;
    FlagResult flags = parseFlags(args, withInstall);
    if (flags.outcome == FlagResult::Outcome::help) {
        std::fputs(usageText(program, withInstall).c_str(), stderr);
        return 0;
    }
    if (flags.outcome == FlagResult::Outcome::error) {
        std::fputs((flags.error + "\n" + usageText(program, withInstall)).c_str(), stderr);
        return 2;
    }
    const Options& options = flags.options;
    if (options.version) {
        std::printf("%s\n", kBuiltInContentVersion);
        std::fflush(stdout);
        return 0;
    }
    if (options.install) {
        // The offline import: no site is opened and no port is opened.
        auto stored = hook->importPackage(kBuiltInContentVersion, *options.install);
        if (!stored) base::log::fatalf("导入文档资源失败: %v", stored.error());
        std::printf("%s\n", stored->c_str());
        std::fflush(stdout);
        return 0;
    }

    auto carried = sitetree::carriedTree();
    if (!carried) base::log::fatalf("无法加载嵌入的站点资源: %v", carried.error());
    auto site = sitetree::subTree(*carried, "site");
    if (!site) base::log::fatalf("无法加载嵌入的站点资源: %v", site.error());

    const std::string fallback = options.index;
    http::HandlerPtr siteHandler = docsite::Handler(*site, fallback);
    const std::string addr = listenAddress(options);
    auto server = std::make_shared<http::Server>(serverConfig(addr, logRequests(siteHandler)));

    if (hook && hook->wrap) {
        docsite::SiteHandlerBuilder serve = [fallback](sitetree::TreePtr tree) { return docsite::Handler(tree, fallback); };
        server->setHandler(hook->wrap(kBuiltInContentVersion, server->handler(), serve));
    }
    if (hook && hook->run && options.open) {
        if (hook->run(*server)) return 0;
        Options headless = options;
        headless.open = false;
        return runHeadless(server, headless);
    }
    return runHeadless(server, options);
}

}  // namespace program
