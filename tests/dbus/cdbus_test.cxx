// The D-Bus wrapper against a private dbus-daemon with the board's system
// bus policy, with dbus-send, setpriv and the bus itself as peers. The
// wrapper's connection and lists live for the whole process, so every
// scenario that uses them runs in a child process of its own.
#include "dbus/cdbus.h"

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbus/cdbus_connection.h"
#include "dbus/clisten_message_list.h"
#include "tests/support/board_process.h"
#include "tests/support/child_process.h"
#include "tests/support/private_bus.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The well-known name the server children receive under and the clients address; the bus policy
// lets only root own or call it, as the access test below checks.
constexpr char kService[] = "kora7.method.servicemgr";
// dbus-send's wait for a reply: a bound only, the calls are answered.
constexpr milliseconds kReplyTimeout = std::chrono::minutes(2);
constexpr char kObject[] = "/kora7/method/objservicemgr";
// Used both as the interface and as the prefix of dbus-send's interface.member argument, as in
// kGet + ".read".
constexpr char kGet[] = "kora7.method.get";

// A diagnostic line's prefix: the function name in 30 columns and the line.
std::string LinePrefix(const std::string& function, int line) {
  // 64 bytes hold the 30 padded columns, the colon, four digits and " | ", with room for a longer
  // name; snprintf truncates anything beyond. For example, LinePrefix("GetData", 99) gives
  // "GetData", 23 spaces, then ":0099 | ".
  char prefix[64];
  std::snprintf(prefix, sizeof(prefix), "%-30s:%04d | ", function.c_str(), line);
  return prefix;
}

// Handlers get the request's string argument and return the reply text. Echo wraps its argument,
// so get_video_live comes back as read:[get_video_live], which shows the argument passed through
// unchanged.
std::string Echo(const std::string& request) { return "read:[" + request + "]"; }
// The large-argument test uses this to tell which call it answered: "small" is 5 bytes, so the
// reply is "length 5".
std::string Length(const std::string& request) { return "length " + std::to_string(request.size()); }
std::string First(const std::string&) { return "first"; }
// Writes to standard error, which is the server's error file, so a test can see this handler ran
// even though its return value is not the reply.
std::string Second(const std::string&) {
  std::fputs("second ran\n", stderr);
  return "second";
}
// Signals get no reply, so it returns empty text and only logs what arrived; a test finds it in
// the server's error file.
std::string Signalled(const std::string& text) {
  std::fprintf(stderr, "signal:[%s]\n", text.c_str());
  return "";
}

// The answers of asynchronous calls, on the receive thread.
std::mutex g_answerMutex;
// Pairs with g_answers: Answered pushes under g_answerMutex and wakes every waiter, and
// WaitAnswers sleeps on it.
std::condition_variable g_answerChanged;
std::vector<std::string> g_answers;
// Runs on the receive thread, not on the scenario's thread, so every access to g_answers takes the
// mutex.
std::string Answered(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_answerMutex);
  g_answers.push_back(text);
  g_answerChanged.notify_all();
  return "";
}
// Gives true once at least `count` answers have arrived and false when WaitBound passes first.
// Callers assert on the result, so a missing answer fails the scenario instead of hanging it.
bool WaitAnswers(size_t count) {
  std::unique_lock<std::mutex> lock(g_answerMutex);
  return g_answerChanged.wait_for(lock, WaitBound(), [&] { return g_answers.size() >= count; });
}

// Each entry of /proc/self/task is one thread of this process; "." and ".." are skipped. The count
// stays 0 if the directory cannot be opened.
size_t ThreadCount() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

// status stays -1 when the program could not be started or gave no exit status; took runs from
// just before the start to the end of the wait.
struct ToolResult {
  int status = -1;
  std::string output;
  Clock::duration took{};
};

class CDBusTest : public ::testing::Test {
 protected:
  // Runs a program (absolute path) outside namespaces and collects its
  // output (standard output and error).
  ToolResult Tool(const std::vector<std::string>& argv) {
    ToolResult result;
    BoardProcess tool(root, false);
    const auto start = Clock::now();
    // A failed start returns status -1 with empty output, which the callers' status checks treat
    // as a failure.
    if (!tool.Start(argv)) return result;
    const auto status = tool.Wait();
    result.took = Clock::now() - start;
    // A wait without a value is reported as -1, so it can never pass an EXPECT_EQ(status, 0).
    result.status = status.value_or(-1);
    result.output = tool.Output();
    return result;
  }

  // dbus-send of one method call with a reply, optionally as another user.
  ToolResult Call(const std::string& path, const std::string& method, const std::string& argument,
                  const std::vector<std::string>& asUser = {}) {
    // The prefix is another program's command line that ends in "--", so dbus-send runs under it;
    // empty means dbus-send runs directly.
    std::vector<std::string> argv = asUser;
    // kReplyTimeout.count() is in milliseconds, so the 2 minutes become --reply-timeout=120000.
    argv.insert(argv.end(), {"/usr/bin/dbus-send", "--system", "--print-reply",
                             "--reply-timeout=" + std::to_string(kReplyTimeout.count()),
                             std::string("--dest=") + kService, path, method, argument});
    return Tool(argv);
  }

  // A server child: connects, registers `entries`, receives under the
  // service name and reports ready; it serves until killed.
  void StartServer(ChildProcess& server, const std::vector<CListenMessageList::MsgType>& entries) {
    // The server's diagnostics go to a file under the root, where ServerErrors and the LinePrefix
    // checks look for them.
    server.SetStderr(root.Path("/tmp/server.err"));
    // The lambda runs in the child process, so it takes `entries` by value and not a reference to
    // the parent's vector.
    ASSERT_TRUE(server.Start([entries] {
      ASSERT_TRUE(CDBus::Init());
      for (const auto& entry : entries) {
        // Entries are added before ReceiveMessage because entries added later are not served until
        // the receive thread restarts (see OneReceiveThreadAndHandlersAddedLaterWaitForARestart).
        CListenMessageList::Instance().AddMsgType(entry.isSignal, entry.interface, entry.member, entry.callback);
      }
      CDBus::ReceiveMessage(kService);
      // Ready is reported only after the receive has started, so no call from the test can arrive
      // before the service is being served.
      ChildProcess::NotifyReady();
      // The receive thread does all the work; the main thread only keeps the process alive until
      // the child is killed.
      for (;;) pause();
    }));
    ASSERT_TRUE(server.WaitReady());
  }

  // Rereads the whole file on each call, so WaitUntil can poll it while the server keeps writing.
  std::string ServerErrors() const { return root.ReadFile("/tmp/server.err"); }

  // Runs a scenario in a child and expects it to pass.
  void InChild(const std::function<void()>& scenario, const std::string& stderrFile = "") {
    // The wrapper's connection and lists are per process, so each scenario gets a fresh child;
    // nothing it registers or starts reaches the next test.
    ChildProcess child;
    if (!stderrFile.empty()) child.SetStderr(root.Path(stderrFile));
    ASSERT_TRUE(child.Start(scenario));
    const auto status = child.Wait();
    // An absent status counts as a hang; the child's exit status must be 0 for the scenario to
    // pass.
    ASSERT_TRUE(status.has_value()) << "the scenario hangs";
    EXPECT_EQ(*status, 0);
  }

  // Declared before bus, which is built from it: root is constructed first and destroyed last.
  TestRoot root;
  PrivateBus bus{root};
};

TEST_F(CDBusTest, ReadIsAnsweredOnAnyObjectPath) {
  ChildProcess server;
  StartServer(server, {{false, kGet, "read", Echo}});
  // The same answer on both paths shows the server matches only the interface and member, never
  // the object path.
  for (const char* path : {kObject, "/some/other/object"}) {
    const ToolResult result = Call(path, std::string(kGet) + ".read", "string:get_video_live");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("string \"read:[get_video_live]\""), std::string::npos) << result.output;
  }
  // The server's log of the received message carries the ReceiveMessageInter prefix with 240.
  EXPECT_NE(ServerErrors().find(LinePrefix("ReceiveMessageInter", 240) + "DBUS got msg:["), std::string::npos);
}

TEST_F(CDBusTest, NonStringArgumentReachesTheHandlerAsEmptyText) {
  ChildProcess server;
  StartServer(server, {{false, kGet, "read", Echo}});
  // A non-string argument still reaches the handler, as empty text, and the server logs that the
  // argument is not a string.
  const ToolResult result = Call(kObject, std::string(kGet) + ".read", "int32:5");
  EXPECT_NE(result.output.find("string \"read:[]\""), std::string::npos) << result.output;
  EXPECT_NE(ServerErrors().find(LinePrefix("GetData", 99) + "DBUS Argument is not string!!\n\n"), std::string::npos)
      << ServerErrors();
}

TEST_F(CDBusTest, UnknownMemberIsAnsweredWithUnknownMethodAtOnce) {
  ChildProcess server;
  StartServer(server, {{false, kGet, "read", Echo}});
  // One call has the wrong member and the other the wrong interface; each must get an error reply.
  for (const char* method : {"kora7.method.get.write", "kora7.method.other.read"}) {
    const ToolResult result = Call(kObject, method, "string:x");
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.output.find("org.freedesktop.DBus.Error.UnknownMethod"), std::string::npos) << result.output;
    // An unanswered call would have waited out its reply time-out.
    EXPECT_LT(result.took, kReplyTimeout);
  }
}

TEST_F(CDBusTest, OnlyRootMayOwnOrCallTheService) {
  ChildProcess server;
  StartServer(server, {{false, kGet, "read", Echo}});
  // The user must reach the bus's socket inside the root.
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  // setpriv drops the tool to uid and gid 65534 with no supplementary groups; the trailing "--"
  // lets the next argument be the program.
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                           "--"};
  const ToolResult call = Call(kObject, std::string(kGet) + ".read", "string:get_video_live", nobody);
  EXPECT_NE(call.status, 0);
  EXPECT_NE(call.output.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << call.output;

  std::vector<std::string> own = nobody;
  // Owning the name is tried directly through the bus's RequestName, as the unprivileged user.
  own.insert(own.end(), {"/usr/bin/dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                         "/org/freedesktop/DBus", "org.freedesktop.DBus.RequestName", std::string("string:") + kService,
                         "uint32:2"});
  const ToolResult owning = Tool(own);
  EXPECT_NE(owning.status, 0);
  EXPECT_NE(owning.output.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << owning.output;

  // Root is let through.
  const ToolResult asRoot = Call(kObject, std::string(kGet) + ".read", "string:get_video_live");
  EXPECT_NE(asRoot.output.find("read:[get_video_live]"), std::string::npos) << asRoot.output;
}

TEST_F(CDBusTest, EveryMatchingEntryRunsAndTheFirstAnswers) {
  ChildProcess server;
  // Both entries match kGet.read: the first one's return value is the reply, and the second still
  // runs afterwards.
  StartServer(server, {{false, kGet, "read", First}, {false, kGet, "read", Second}});
  const ToolResult result = Call(kObject, std::string(kGet) + ".read", "string:x");
  EXPECT_NE(result.output.find("string \"first\""), std::string::npos) << result.output;
  // Polled because the second handler may run after the reply has already reached dbus-send.
  EXPECT_TRUE(WaitUntil([&] { return ServerErrors().find("second ran") != std::string::npos; })) << ServerErrors();
}

TEST_F(CDBusTest, OneNamePerProcessAndOnlyOnesThePolicyAllows) {
  InChild(
      [] {
        ASSERT_TRUE(CDBus::Init());
        // An empty name and a name outside the policy are refused. After kService is owned, any
        // further name is refused too, because a process holds only one.
        EXPECT_FALSE(CDBus::RequestName(""));
        EXPECT_FALSE(CDBus::RequestName("not.allowed.name"));
        EXPECT_TRUE(CDBus::RequestName(kService));
        EXPECT_FALSE(CDBus::RequestName("kora7.other.name"));
      },
      "/tmp/child.err");
  const std::string errors = root.ReadFile("/tmp/child.err");
  // The name the policy refuses logs the bus error, and the second name logs that this process did
  // not become the primary owner.
  EXPECT_NE(errors.find(LinePrefix("RequestName", 50) + "DBUS Name Error ("), std::string::npos) << errors;
  EXPECT_NE(errors.find(LinePrefix("RequestName", 56) + "!DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER\n\n"),
            std::string::npos);
}

TEST_F(CDBusTest, OneReceiveThreadAndHandlersAddedLaterWaitForARestart) {
  const std::string dbusSend = "/usr/bin/dbus-send";
  // Captures the fixture so the child can run dbus-send through Call.
  InChild([this] {
    ASSERT_TRUE(CDBus::Init());
    CListenMessageList::Instance().AddMsgType(false, kGet, "read", Echo);
    CDBus::ReceiveMessage(kService);
    // Taken after the first start, so the count includes the receive thread; starting again must
    // not add one.
    const size_t receiving = ThreadCount();
    CDBus::ReceiveMessage(kService);
    EXPECT_EQ(ThreadCount(), receiving);

    // Registered while the receive thread runs, so a call to it is still answered UnknownMethod.
    CListenMessageList::Instance().AddMsgType(false, "kora7.method.action", "action", Echo);
    ToolResult late = Call(kObject, "kora7.method.action.action", "string:action_play1");
    EXPECT_NE(late.output.find("UnknownMethod"), std::string::npos) << late.output;

    CDBus::StopReceiveMessage();
    // Stopping ends exactly one thread: the receive thread.
    EXPECT_EQ(ThreadCount(), receiving - 1);
    // The restart picks up the entry added above. That entry's handler is Echo, so the reply has
    // Echo's form.
    CDBus::ReceiveMessage(kService);
    late = Call(kObject, "kora7.method.action.action", "string:action_play1");
    EXPECT_NE(late.output.find("string \"read:[action_play1]\""), std::string::npos) << late.output;
  });
}

TEST_F(CDBusTest, BlockingCallsReportRepliesAndErrors) {
  ChildProcess server;
  StartServer(server, {{false, kGet, "read", Echo}});
  InChild(
      [] {
        ASSERT_TRUE(CDBus::Init());
        std::string reply;
        EXPECT_TRUE(CDBus::SendMethodWithReply("get_video_live", reply, kService, kObject, kGet, "read"));
        EXPECT_EQ(reply, "read:[get_video_live]");

        // The bus itself answers with an integer, and with errors.
        reply = "unchanged";
        // The bus answers GetConnectionUnixUser with an integer, not a string, so the call fails
        // and `reply` is left as it was.
        EXPECT_FALSE(CDBus::SendMethodWithReply(kService, reply, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetConnectionUnixUser"));
        EXPECT_EQ(reply, "unchanged");
        // An error reply fails the call, and its text, which names the unknown name, is put in
        // `reply`.
        EXPECT_FALSE(CDBus::SendMethodWithReply("no.such.name", reply, "org.freedesktop.DBus",
                                                "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner"));
        EXPECT_NE(reply.find("no.such.name"), std::string::npos) << reply;
        EXPECT_FALSE(CDBus::SendMethodWithReply("x", reply, "no.such.service", kObject, kGet, "read"));
        EXPECT_NE(reply.find("no.such.service"), std::string::npos) << reply;

        // Not while this process's own receive thread runs.
        CDBusConnection::Instance().ReceiveMessage();
        reply = "unchanged";
        const auto start = Clock::now();
        EXPECT_FALSE(CDBus::SendMethodWithReply("get_video_live", reply, kService, kObject, kGet, "read"));
        EXPECT_LT(Clock::now() - start, milliseconds(100));
        EXPECT_EQ(reply, "unchanged");
      },
      "/tmp/client.err");
  const std::string errors = root.ReadFile("/tmp/client.err");
  // The integer reply logs the "not string" diagnostic, and the error replies log their error
  // names.
  EXPECT_NE(errors.find(LinePrefix("SendMethodWithReply", 144) + "DBUS Argument is not string!\n\n"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find(LinePrefix("SendMethodWithReply", 132) + "DBUS Error Reply org.freedesktop.DBus.Error."),
            std::string::npos)
      << errors;
}

TEST_F(CDBusTest, AsynchronousCallsAnswerOnTheReceiveThread) {
  InChild([] {
    ASSERT_TRUE(CDBus::Init());
    // Asynchronous answers are delivered by the receive thread, so it is started before any call.
    CDBusConnection::Instance().ReceiveMessage();
    EXPECT_TRUE(CDBus::SendMethod("org.freedesktop.DBus", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetNameOwner", Answered));
    ASSERT_TRUE(WaitAnswers(1));
    // With no owner for the name, the callback gets the JSON text checked below instead of a
    // reply.
    EXPECT_TRUE(CDBus::SendMethod("no.such.name", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetNameOwner", Answered));
    ASSERT_TRUE(WaitAnswers(2));
    // The receive thread writes g_answers, so it is read under the same mutex.
    std::lock_guard<std::mutex> lock(g_answerMutex);
    EXPECT_EQ(g_answers[0], "org.freedesktop.DBus");
    EXPECT_EQ(g_answers[1], "{\n\t\"return\":\"no_respose\"\n}");
  });
}

TEST_F(CDBusTest, SignalsReachTheirHandlers) {
  ChildProcess server;
  StartServer(server, {{true, "kora7.signal.test", "ping", Signalled}});
  InChild([] {
    ASSERT_TRUE(CDBus::Init());
    EXPECT_TRUE(CDBus::SendSignal("from the wrapper", "/kora7/signal", "kora7.signal.test", "ping"));
    // A string that is not a valid object path makes SendSignal fail.
    EXPECT_FALSE(CDBus::SendSignal("x", "not a path", "kora7.signal.test", "ping"));
  });
  const ToolResult sent = Tool({"/usr/bin/dbus-send", "--system", "--type=signal", "/kora7/signal",
                                "kora7.signal.test.ping", "string:from dbus-send"});
  EXPECT_EQ(sent.status, 0) << sent.output;
  // Waits for the dbus-send signal before both are checked; the wrapper's signal was sent before
  // it.
  WaitUntil([&] { return ServerErrors().find("signal:[from dbus-send]") != std::string::npos; });
  EXPECT_NE(ServerErrors().find("signal:[from the wrapper]"), std::string::npos) << ServerErrors();
  EXPECT_NE(ServerErrors().find("signal:[from dbus-send]"), std::string::npos) << ServerErrors();
}

TEST_F(CDBusTest, ALargeArgumentDoesNotKeepTheNextCallerWaiting) {
  ChildProcess server;
  StartServer(server, {{false, kGet, "read", Length}});
  // A caller queues an 8 MB argument (no reply wanted) ahead of a small call.
  ChildProcess large;
  ASSERT_TRUE(large.Start([] {
    DBusError error;
    dbus_error_init(&error);
    // A private connection of its own, separate from the wrapper's, so this child only queues the
    // large call.
    DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    ASSERT_NE(connection, nullptr) << error.message;
    DBusMessage* call = dbus_message_new_method_call(kService, kObject, kGet, "read");
    // 8 << 20 is 8,388,608 bytes of 'x'.
    const std::string argument(8 << 20, 'x');
    const char* text = argument.c_str();
    ASSERT_TRUE(dbus_message_append_args(call, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID));
    // No reply is asked for, so the child does not wait on a server that is still reading.
    dbus_message_set_no_reply(call, TRUE);
    ASSERT_TRUE(dbus_connection_send(connection, call, nullptr));
    // Flushed before ready is reported, so the whole 8 MB is on its way before the small call
    // starts.
    dbus_connection_flush(connection);
    dbus_message_unref(call);
    ChildProcess::NotifyReady();
    // Keeps the connection open for the rest of the test.
    for (;;) pause();
  }));
  ASSERT_TRUE(large.WaitReady(WaitBound()));
  // Read a chunk per 300 ms poll, 1 MB took about 50 s, and the small caller
  // ran out of its reply time-out (2 minutes) behind the 8 MB.
  const ToolResult small = Call(kObject, std::string(kGet) + ".read", "string:small");
  EXPECT_EQ(small.status, 0) << small.output;
  // "small" has 5 bytes, so "length 5" shows that this call, not the large one, got the answer.
  EXPECT_NE(small.output.find("string \"length 5\""), std::string::npos) << small.output;
  EXPECT_NE(ServerErrors().find("DBUS got msg"), std::string::npos);
}

TEST_F(CDBusTest, LosingTheBusDoesNotEndTheProcess) {
  ChildProcess server;
  StartServer(server, {{false, kGet, "read", Echo}});
  // The server's connection drops. Its process must survive and log the loss within the second
  // waited here.
  bus.Kill();
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_TRUE(server.running());
  EXPECT_NE(ServerErrors().find(LinePrefix("ReceiveMessageInter", 236) + "DBUS Connection Lost"), std::string::npos)
      << ServerErrors();
}

}  // namespace

namespace {

TEST_F(CDBusTest, WithoutAnAddressTheBoardsOwnBusIsUsed) {
  // The fixture's daemon listens at the root's /run/dbus/system_bus_socket:
  // with the variable unset, a connection must reach it there and never the
  // host's system bus.
  InChild([] {
    // Only the child's environment changes; InChild keeps the test process's own address as it is.
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_TRUE(CDBus::Init());
    // Owning kService works only under the fixture daemon's policy, so success shows the
    // connection reached it.
    EXPECT_TRUE(CDBus::RequestName(kService));
  });
}

}  // namespace
