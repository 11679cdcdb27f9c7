// Test support: the throwaway PostgreSQL cluster (initdb, pg_ctl, seeding, SQL helpers).
#include "pg_cluster.h"

#include <libpq-fe.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "forecourt/pg_pool.h"
#include "test_process.h"

extern char** environ;

namespace {

// initdb, pg_ctl and the server all come from this fixed folder.
const std::string kBinDir = "/usr/lib/postgresql/15/bin";

bool RunningAsRoot() { return geteuid() == 0; }

// The tool command line, through runuser when the tools would refuse root.
std::pair<std::string, std::vector<std::string>> ToolCommand(const std::string& tool,
                                                            const std::vector<std::string>& args) {
  // Under root each tool runs through runuser as postgres, with the arguments after "--"
  // unchanged. Example: initdb with {"-D","x"} becomes /usr/sbin/runuser -u postgres --
  // <bin>/initdb -D x.
  if (!RunningAsRoot()) return {kBinDir + "/" + tool, args};
  std::vector<std::string> all = {"-u", "postgres", "--", kBinDir + "/" + tool};
  all.insert(all.end(), args.begin(), args.end());
  return {"/usr/sbin/runuser", all};
}

Err RunTool(const std::string& tool, const std::vector<std::string>& args) {
  const auto [exe, all] = ToolCommand(tool, args);
  // Each tool gets 120 s. A timeout gives status -1 from RunToEnd, which also counts as failure,
  // and the message carries both output streams.
  const RunResult r = RunToEnd(exe, all, std::chrono::seconds(120));
  if (r.status != 0)
    return MakeErr(tool + " failed (" + std::to_string(r.status) + "): " + r.out + r.err);
  return std::nullopt;
}

// Writes a pgpass field: ':' and '\' are escaped with a backslash.
std::string PassField(const std::string& value) {
  std::string out;
  for (char c : value) {
    // Example: the superuser password su'per:se\cret is written as su'per\:se\\cret, so its ':' is
    // not read as a field end.
    if (c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Stops the server and removes the folder once `parent` has gone, whatever way it ended.
pid_t StartWatchdog(pid_t parent, const std::string& folder) {
  // The stop command is built now, while the folder is known, and each word is single-quoted into
  // the shell script.
  const auto [exe, args] = ToolCommand("pg_ctl", {"-D", folder + "/data", "stop", "-m", "immediate"});
  std::string stop = exe;
  for (const auto& a : args) stop += " '" + a + "'";
  // kill -0 checks each second whether the parent still exists. Once it is gone and the folder is
  // still there (the destructor removes it on a normal end), the server is stopped immediately and
  // the folder is deleted.
  const std::string script = "while kill -0 " + std::to_string(parent) +
                             " 2>/dev/null; do sleep 1; done; if [ -d '" + folder + "' ]; then " +
                             stop + " >/dev/null 2>&1; rm -rf '" + folder + "'; fi";
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // In its own session the watchdog is outside the test's process group, so signals sent to that
  // group do not end it. Its standard streams go to /dev/null so it holds none of the runner's
  // pipes open.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  // On failure -1 is returned, and the destructor then has no watchdog to kill.
  if (posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char**>(argv), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

}  // namespace

std::string ForecourtFixturePath() { return std::string(ROVOVU_TEST_FIXTURES) + "/forecourt.sql"; }

std::string ForecourtFixtureSql() {
  return ReadFile(std::string(ROVOVU_TEST_FIXTURES) + "/forecourt-schema.sql") + ReadFile(ForecourtFixturePath());
}

PgCluster::PgCluster(int port) : port_(port) {
  // mkdtemp fills in XXXXXX in place. On failure folder_ stays empty, so the destructor touches no
  // server or folder.
  std::string pattern = (std::filesystem::temp_directory_path() / "rovovu-pg-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    initError_ = "mkdtemp failed";
    return;
  }
  folder_ = pattern;
  // Under root the tools run as postgres, which must own the folder for initdb to create data in
  // it.
  if (RunningAsRoot()) {
    const passwd* pg = getpwnam("postgres");
    if (!pg || chown(folder_.c_str(), pg->pw_uid, pg->pw_gid) != 0) {
      initError_ = "cannot hand the cluster folder to the postgres user";
      return;
    }
  }
  // The watchdog starts as soon as the folder exists, before initdb, so a crash during initdb
  // still gets cleaned up.
  watchdog_ = StartWatchdog(getpid(), folder_);
  const std::string pwfile = folder_ + "/pwfile";
  // initdb takes the superuser password from this file. The file is removed after initdb whatever
  // its result.
  std::ofstream(pwfile) << kSuperPassword << "\n";
  if (RunningAsRoot()) {
    const passwd* pg = getpwnam("postgres");
    if (chown(pwfile.c_str(), pg->pw_uid, pg->pw_gid) != 0) initError_ = "cannot chown pwfile";
  }
  if (Err err = RunTool("initdb", {"-D", folder_ + "/data", "-U", "postgres", "--pwfile", pwfile,
                                   "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8",
                                   "--locale=C", "--no-sync"}))
    initError_ = err->text;
  std::filesystem::remove(pwfile);
}

PgCluster::~PgCluster() {
  // Stopping before removal keeps the server from writing into a deleted folder. Failures are
  // ignored because the folder goes anyway.
  if (!folder_.empty()) {
    (void)PgCtl({"stop", "-m", "immediate"});
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  if (watchdog_ > 0) {
    // Killing and reaping the watchdog leaves no zombie. Otherwise it would keep polling until the
    // test process ends.
    kill(watchdog_, SIGKILL);
    waitpid(watchdog_, nullptr, 0);
  }
}

Err PgCluster::PgCtl(const std::vector<std::string>& args) const {
  // -w waits until the operation is done, at most 60 s by -t. The caller's arguments follow the
  // data folder.
  std::vector<std::string> all = {"-D", folder_ + "/data", "-w", "-t", "60"};
  all.insert(all.end(), args.begin(), args.end());
  return RunTool("pg_ctl", all);
}

// Whether something already accepts connections on the loopback port.
bool PortTaken(int port) {
  // A successful connect means something listens; a refused one means the port is free.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool taken = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return taken;
}

Err PgCluster::Start() {
  // A failed construction is reported again here, with the same text.
  if (!initError_.empty()) return MakeErr(initError_);
  // A server already on the port would answer the tests' connections in place of this cluster.
  if (PortTaken(port_))
    return MakeErr("port " + std::to_string(port_) + " is taken by another server; configure "
                   "the build with another -DROVOVU_DB_PORT for its tests");
  // The -o text goes to the server: the port, a socket folder inside the temp folder, loopback
  // only, fsync off and 200 connections. -l sends the server log to server.log.
  return PgCtl({"-l", folder_ + "/server.log", "-o",
                "-p " + std::to_string(port_) + " -k " + folder_ +
                    " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200",
                "start"});
}

Err PgCluster::Stop() { return PgCtl({"stop", "-m", "fast"}); }

// The same -o options as Start are passed, so the restarted server listens as before.
Err PgCluster::Restart() {
  return PgCtl({"-l", folder_ + "/server.log", "-m", "fast", "-o",
                "-p " + std::to_string(port_) + " -k " + folder_ +
                    " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=200",
                "restart"});
}

std::string PgCluster::SuperConnText(const std::string& dbname) const {
  // The password is quoted with pg::QuoteConnValue because it contains a quote and a backslash.
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=" + dbname +
         " sslmode=disable password=" + pg::QuoteConnValue(kSuperPassword);
}

Err PgCluster::Exec(const std::string& sql, const std::string& dbname) const {
  // Each call opens its own connection, which ConnPtr closes on return.
  pg::ConnPtr conn(PQconnectdb(SuperConnText(dbname).c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) return MakeErr(PQerrorMessage(conn.get()));
  pg::ResultPtr res(PQexec(conn.get(), sql.c_str()));
  const auto status = PQresultStatus(res.get());
  // Both a command with no rows and a query count as success. For text with several statements,
  // PQexec reports the last result or the first error.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return MakeErr(PQresultErrorMessage(res.get()));
  return std::nullopt;
}

std::string PgCluster::Value(const std::string& sql) const {
  // Failures come back as text rather than Err, so a test comparing the value shows the message.
  // Always runs on vureravoded.
  pg::ConnPtr conn(PQconnectdb(SuperConnText("vureravoded").c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) return std::string("connect failed: ") + PQerrorMessage(conn.get());
  pg::ResultPtr res(PQexec(conn.get(), sql.c_str()));
  if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) return std::string("query failed: ") + PQresultErrorMessage(res.get());
  // No row gives "", the same as an empty text value, while a NULL gives "NULL".
  if (PQntuples(res.get()) == 0) return "";
  if (PQgetisnull(res.get(), 0, 0)) return "NULL";
  return PQgetvalue(res.get(), 0, 0);
}

Err PgCluster::Seed(const std::string& fixturePath) {
  // Both files are opened before any SQL runs, so a missing file fails before the role or database
  // is created.
  std::ifstream schema(std::string(ROVOVU_TEST_FIXTURES) + "/forecourt-schema.sql");
  std::ifstream f(fixturePath);
  if (!schema || !f) return MakeErr("cannot read the forecourt tables or " + fixturePath);
  std::stringstream sql;
  sql << schema.rdbuf() << f.rdbuf();
  // Roles are cluster-wide and vureravoded does not exist yet, so these two statements run on the
  // postgres database.
  if (Err err = Exec(std::string("CREATE ROLE ssfdbuser LOGIN PASSWORD ") + "'" + kProdPassword + "'",
                     "postgres"))
    return err;
  if (Err err = Exec("CREATE DATABASE vureravoded", "postgres")) return err;
  // The schema and the fixture go in one PQexec on vureravoded.
  return Exec(sql.str());
}

Err PgCluster::LogMarkings() const {
  // The trigger fires after each updated row and logs that row's new pay_sale_id. The grant lets
  // ssfdbuser's updates insert into marking_log, since the function runs as the updating role.
  return Exec(
      "CREATE TABLE marking_log (sale_id integer);"
      "CREATE FUNCTION log_marking() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "INSERT INTO marking_log VALUES (NEW.pay_sale_id); RETURN NEW; END $$;"
      "CREATE TRIGGER marking AFTER UPDATE ON ssf_addin_payments_data FOR EACH ROW "
      "EXECUTE FUNCTION log_marking();"
      "GRANT INSERT ON marking_log TO ssfdbuser");
}

void PgCluster::WritePassFile(const std::string& path) const {
  std::ofstream out(path);
  // Both entries match only database vureravoded on this loopback port.
  out << "# host:port:database:user:password\n";
  out << "127.0.0.1:" << port_ << ":vureravoded:postgres:" << PassField(kSuperPassword) << "\n";
  out << "127.0.0.1:" << port_ << ":vureravoded:ssfdbuser:" << PassField(kProdPassword) << "\n";
  out.close();
  // libpq ignores a password file that group or others can read, so it is left readable and
  // writable by the owner alone.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

DbSettings PgCluster::Settings(const std::string& user, const std::string& passfile) const {
  // No password is set here; libpq finds it in passfile.
  DbSettings s;
  s.host = "127.0.0.1";
  s.port = std::to_string(port_);
  s.dbname = "vureravoded";
  s.user = user;
  s.passfile = passfile;
  return s;
}
