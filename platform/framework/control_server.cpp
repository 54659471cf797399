/* The control socket: a Unix domain socket on which `wsd-event` (and
 * anything else of the daemon's user) declares, raises and withdraws
 * events in a running daemon, one command a line (control_commands.cpp).
 *
 * The daemon calls event_control_start() and event_control_stop() on its
 * main thread.  The socket is served on a thread of its own, with a GLib
 * main context of its own (a wsd_loop_thread; the daemon's default context
 * belongs to the plug-in's timers): a GThreadedSocketService accepts there
 * and runs each connection on a thread of its pool.
 *
 * The socket file is made with mode 0600, so only the daemon's user (and
 * root) can connect.  A stale socket file left by a daemon that died is
 * replaced; a socket that still answers, or a path that is no socket, is
 * refused.
 */
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gio/gio.h>

#include "framework_internal.h"
#include "wsd_loop_thread.h"

#define CONTROL_MAX_LINE 65536       /* longer lines end the connection */
#define CONTROL_MAX_CONNECTIONS 64   /* served at the same time */

/* Seconds a connection may wait for its next line.  A client has
 * read_timeout to send its first line and to finish any line it started:
 * a client that connects and says nothing holds a thread of the pool for
 * no longer than that.  Between complete commands (a `wsd-event -` session
 * fed by hand) it may stay silent for idle_timeout. */
static gint read_timeout = 10;
static gint idle_timeout = 300;

void
event_control_set_timeouts(int read_seconds, int idle_seconds)
{
    g_atomic_int_set(&read_timeout, read_seconds > 0 ? read_seconds : 10);
    g_atomic_int_set(&idle_timeout, idle_seconds > 0 ? idle_seconds : 300);
}

typedef struct {
    GMutex lock;          /* guards everything below */
    GCond changed;        /* ready, or a connection ended */
    gboolean running;
    gboolean ready;       /* the serving thread set up (or failed to) */
    gboolean stopping;
    gint watch_stopping;  /* atomic: ends the watching connections */
    wsd_loop_thread *thread; /* the serving thread, from start to stop */
    GSocketService *service; /* the serving thread's own */
    GSocket *socket;      /* the listening socket, until the thread takes it */
    GError *start_error;  /* the serving thread's, for event_control_start() */
    GHashTable *connections; /* GSocketConnection* (a reference) being served */
    char *path;
    dev_t device;         /* of the socket file we made: remove only that one */
    ino_t inode;
} control_server;

static control_server server;

/* ---- one connection, on a thread of the service's pool ---------------- */

/* A client may send its lines without waiting for each answer: every
 * complete line of a read runs in order, and their replies go out
 * together in one write.  Bytes after the last line end are kept for the
 * next read; what is left of a line when the client closes is not run
 * (it gets "error line cut short" if the client still reads). */

/* Reads more input onto @pending.  FALSE at the end of the input, on an
 * error, or when the deadline of the wait passes.  @answered: a complete
 * line came before on this connection. */
static gboolean
read_more(GSocket *socket, GInputStream *input, GString *pending, gboolean answered, gboolean *ended)
{
    char buffer[65536];
    g_socket_set_timeout(socket, answered && pending->len == 0 ? (guint)g_atomic_int_get(&idle_timeout)
                                                               : (guint)g_atomic_int_get(&read_timeout));
    gssize n = g_input_stream_read(input, buffer, sizeof buffer, NULL, NULL);
    if (n <= 0) {
        *ended = n == 0;
        return FALSE;
    }
    g_string_append_len(pending, buffer, n);
    return TRUE;
}

/* The watch command in @line, if it is one: (transfer full) its filter, or
 * NULL with @refused set (transfer full) to the error reply when it is a
 * malformed watch.  @is_watch: the line is a watch command. */
static subscribe_expression *
watch_command(const char *line, gboolean *is_watch, char **refused)
{
    *is_watch = FALSE;
    while (*line == ' ' || *line == '\t')
        line++;
    /* Only a line that starts with the word is parsed twice. */
    if (!g_str_has_prefix(line, "watch") && !g_str_has_prefix(line, "'watch") &&
        !g_str_has_prefix(line, "\"watch"))
        return NULL;
    g_auto(GStrv) words = NULL;
    int n_words = 0;
    if (!g_shell_parse_argv(line, &n_words, &words, NULL) || strcmp(words[0], "watch") != 0)
        return NULL;
    *is_watch = TRUE;
    g_autoptr(GError) error = NULL;
    subscribe_expression *expression =
        n_words <= 2 ? event_watch_filter_parse(n_words == 2 ? words[1] : NULL, &error) : NULL;
    if (!expression) {
        *refused = g_strdup_printf("error %s\n", error ? error->message : "usage: watch [TOPIC-EXPRESSION]");
        g_strdelimit(*refused, "\r", ' ');
    }
    return expression;
}

static gboolean
serve_connection(GThreadedSocketService *service, GSocketConnection *connection, GObject *source,
                 gpointer user_data)
{
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&server.lock);
        if (server.stopping || !server.connections)
            return TRUE;
        g_hash_table_add(server.connections, g_object_ref(connection));
    }
    GSocket *socket = g_socket_connection_get_socket(connection);
    GInputStream *input = g_io_stream_get_input_stream(G_IO_STREAM(connection));
    GOutputStream *output = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    g_autoptr(GString) pending = g_string_new(NULL);
    g_autoptr(GString) replies = g_string_new(NULL);
    g_autoptr(GString) line = g_string_new(NULL);

    gboolean answered = FALSE;
    gboolean ended = FALSE;
    subscribe_expression *watch = NULL;
    for (;;) {
        /* Every complete line read so far, in order. */
        gsize done = 0;
        while (!watch) {
            const char *start = pending->str + done;
            const char *end = static_cast<const char *>(memchr(start, '\n', pending->len - done));
            if (!end)
                break;
            gsize length = static_cast<gsize>(end - start);
            g_string_overwrite_len(g_string_truncate(line, 0), 0, start, static_cast<gssize>(length));
            if (line->len && line->str[line->len - 1] == '\r')
                g_string_truncate(line, line->len - 1);
            done += length + 1;
            answered = TRUE;
            gboolean is_watch = FALSE;
            g_autofree char *refused = NULL;
            /* watch takes the connection over until the client closes it. */
            watch = watch_command(line->str, &is_watch, &refused);
            if (is_watch) {
                if (refused)
                    g_string_append(replies, refused);
                continue;
            }
            g_autofree char *reply = event_control_execute(line->str);
            if (reply) {
                g_string_append(replies, reply);
                g_string_append_c(replies, '\n');
            }
        }
        g_string_erase(pending, 0, static_cast<gssize>(done));
        if (replies->len) {
            if (!g_output_stream_write_all(output, replies->str, replies->len, NULL, NULL, NULL))
                break;
            g_string_truncate(replies, 0);
        }
        if (watch) {
            g_socket_set_timeout(socket, 0);
            event_watch_serve(connection, watch, &server.watch_stopping);
            break;
        }
        if (pending->len > CONTROL_MAX_LINE) {
            static const char too_long[] = "error line too long\n";
            g_output_stream_write_all(output, too_long, sizeof too_long - 1, NULL, NULL, NULL);
            break;
        }
        if (!read_more(socket, input, pending, answered, &ended)) {
            if (ended && pending->len) {
                static const char cut[] = "error line cut short: not run\n";
                g_output_stream_write_all(output, cut, sizeof cut - 1, NULL, NULL, NULL);
            }
            break;
        }
    }
    g_io_stream_close(G_IO_STREAM(connection), NULL, NULL);

    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&server.lock);
    if (server.connections)
        g_hash_table_remove(server.connections, connection);
    g_cond_broadcast(&server.changed);
    return TRUE;
}

/* ---- the serving thread ------------------------------------------------ */

/* The serving thread's first function: the service accepts in its context.
 * A socket that cannot be served is reported to event_control_start(),
 * which then stops the thread. */
static gboolean
control_serve(gpointer data)
{
    GSocketService *service = g_threaded_socket_service_new(CONTROL_MAX_CONNECTIONS);
    g_signal_connect(service, "run", G_CALLBACK(serve_connection), NULL);
    GError *error = NULL;
    GSocket *socket;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&server.lock);
        socket = g_steal_pointer(&server.socket);
    }
    gboolean listening = g_socket_listener_add_socket(G_SOCKET_LISTENER(service), socket, NULL, &error);
    g_object_unref(socket);
    if (listening)
        g_socket_service_start(service);

    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&server.lock);
    server.service = service;
    server.start_error = error;
    server.ready = TRUE;
    g_cond_broadcast(&server.changed);
    return G_SOURCE_REMOVE;
}

/* The serving thread's last function, once its loop ended. */
static void
control_exit(gpointer data, gpointer unused)
{
    GSocketService *service;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&server.lock);
        service = g_steal_pointer(&server.service);
    }
    if (!service)
        return;
    g_socket_service_stop(service);
    g_socket_listener_close(G_SOCKET_LISTENER(service));
    {
        /* End the connections still open and wait for their threads. */
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&server.lock);
        GHashTableIter iter;
        gpointer key;
        g_hash_table_iter_init(&iter, server.connections);
        while (g_hash_table_iter_next(&iter, &key, NULL))
            g_socket_shutdown(g_socket_connection_get_socket(G_SOCKET_CONNECTION(key)), TRUE, TRUE, NULL);
        while (g_hash_table_size(server.connections) > 0)
            g_cond_wait(&server.changed, &server.lock);
    }
    /* Jobs of the pool hold the service; the last one releases it. */
    g_object_unref(service);
}

/* ---- start and stop ------------------------------------------------------ */

static gboolean
socket_answers(const struct sockaddr_un *address)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return FALSE;
    gboolean answers = connect(fd, reinterpret_cast<const struct sockaddr *>(address), sizeof *address) == 0;
    close(fd);
    return answers;
}

/* Returns: the listening socket's descriptor, or -1 with @error set. */
static int
make_listening_socket(const char *path, GError **error)
{
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "control socket path '%s' is too long", path);
        return -1;
    }
    strcpy(address.sun_path, path);

    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_EXISTS,
                        "control socket path '%s' exists and is no socket; not touching it", path);
            return -1;
        }
        if (socket_answers(&address)) {
            g_set_error(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE,
                        "control socket '%s' is served by another process", path);
            return -1;
        }
        if (unlink(path) != 0 && errno != ENOENT) {
            int saved = errno;
            g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved), "cannot remove the stale control socket '%s': %s",
                        path, g_strerror(saved));
            return -1;
        }
    }
    g_autofree char *folder = g_path_get_dirname(path);
    if (g_mkdir_with_parents(folder, 0700) != 0) {
        int saved = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved), "cannot make the folder '%s': %s", folder,
                    g_strerror(saved));
        return -1;
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int saved = errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved), "socket: %s", g_strerror(saved));
        return -1;
    }
    /* The file is born 0600: no moment in which others could connect, and
     * no chmod on a path that might have been swapped meanwhile. */
    mode_t old_mask = umask(0177);
    int bound = bind(fd, reinterpret_cast<const struct sockaddr *>(&address), sizeof address);
    int bind_errno = errno;
    umask(old_mask);
    if (bound != 0 || listen(fd, 16) != 0) {
        int saved = bound != 0 ? bind_errno : errno;
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(saved), "cannot listen on '%s': %s", path,
                    g_strerror(saved));
        close(fd);
        if (bound == 0)
            unlink(path);
        return -1;
    }
    return fd;
}

gboolean
event_control_start(const char *socket_path, GError **error)
{
    g_return_val_if_fail(socket_path != NULL && *socket_path, FALSE);
    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&server.lock);
    if (server.running) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_EXISTS, "the control socket is served already on '%s'", server.path);
        return FALSE;
    }
    int fd = make_listening_socket(socket_path, error);
    if (fd < 0)
        return FALSE;
    struct stat st;
    if (lstat(socket_path, &st) != 0)
        memset(&st, 0, sizeof st);
    GSocket *socket = g_socket_new_from_fd(fd, error);
    if (!socket) {
        close(fd);
        unlink(socket_path);
        return FALSE;
    }

    server.socket = socket;
    server.path = g_strdup(socket_path);
    server.device = st.st_dev;
    server.inode = st.st_ino;
    server.connections = g_hash_table_new_full(g_direct_hash, g_direct_equal, g_object_unref, NULL);
    server.stopping = FALSE;
    g_atomic_int_set(&server.watch_stopping, 0);
    server.ready = FALSE;
    server.start_error = NULL;
    server.thread = wsd_loop_thread_new();
    wsd_loop_thread_post(server.thread, control_serve, NULL, NULL);
    wsd_loop_thread_start(server.thread, "event-control", control_exit, NULL);
    while (!server.ready)
        g_cond_wait(&server.changed, &server.lock);
    server.running = TRUE;
    if (server.start_error) {
        g_propagate_error(error, g_steal_pointer(&server.start_error));
        g_clear_pointer(&locker, g_mutex_locker_free);
        event_control_stop();
        return FALSE;
    }
    g_info("event control socket on %s", socket_path);
    return TRUE;
}

void
event_control_stop(void)
{
    wsd_loop_thread *thread;
    {
        g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&server.lock);
        if (!server.running)
            return;
        server.stopping = TRUE;
        g_atomic_int_set(&server.watch_stopping, 1);
        thread = g_steal_pointer(&server.thread);
    }
    wsd_loop_thread_free(thread);

    g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&server.lock);
    /* Remove the file only when it is still the one made at start. */
    struct stat st;
    if (lstat(server.path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == server.device
        && st.st_ino == server.inode)
        unlink(server.path);
    g_clear_pointer(&server.path, g_free);
    g_clear_pointer(&server.connections, g_hash_table_unref);
    g_clear_object(&server.socket);
    server.running = FALSE;
}
