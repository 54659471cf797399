/* wsd-event: declares, raises and withdraws events in a running daemon,
 * through the daemon's control socket.
 *
 *   wsd-event raise tns1:VideoSource/MotionAlarm Source=VideoSource_1 State=true
 *   wsd-event declare FILE
 *   wsd-event withdraw TOPIC
 *   wsd-event list
 *   wsd-event subscriptions        (the event service's subscriptions, one a line)
 *   wsd-event watch [FILTER]       (events as the framework takes them, until ^C)
 *   wsd-event - < commands        (one command a line, one connection,
 *                                  sent without waiting for each answer)
 *
 * The socket is --socket PATH, else the [Events] ControlSocket of the
 * daemon's key file given with --config (relative to that file's folder,
 * as the daemon reads it).  Without either, a wsd-event run from its build
 * tree speaks to the demo (the socket of the checkout's config/wsd.conf),
 * and an installed one to the installed daemon (/run/wsd/events.sock).
 *
 * Exit status: 0 when every command was accepted, 1 when the daemon
 * refused one (its message goes to stderr), 2 for a usage or connection
 * error.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gio/gunixsocketaddress.h>

#define DEFAULT_SOCKET "/run/wsd/events.sock"

enum { EXIT_OK = 0, EXIT_REFUSED = 1, EXIT_USAGE = 2 };

static const char description[] =
    "Commands:\n"
    "  raise TOPIC NAME=VALUE ...   raise an event; every Source and Key item, and the\n"
    "                               Data items of a property, must be given\n"
    "  declare FILE                 load a declarations file (see config/declarations.conf)\n"
    "  declare TOPIC [Property=true|false] [Source=ITEM;...] [Key=ITEM;...] [Data=ITEM;...]\n"
    "                               declare one topic; ITEM is \"Name Type\" or\n"
    "                               \"Name Type element\", e.g. \"Source=VideoSource tt:ReferenceToken\"\n"
    "  withdraw TOPIC               withdraw a declaration (its properties are reported Deleted)\n"
    "  list                         print the declared topics, one a line\n"
    "  subscriptions                print every subscription of the event service, one a line:\n"
    "                               id, kind (pull/push), consumer, filter, queue depth,\n"
    "                               messages delivered, dropped and failed, termination time,\n"
    "                               whether a reader is attached, account and peer\n"
    "  discovery                    print the WS-Discovery responder's endpoint reference and counts\n"
    "                               (refused by a daemon without it or with it off)\n"
    "  storage                      print the event store's file, its counts (events taken,\n"
    "                               written, waiting in memory, lost, failed commits, trimmed)\n"
    "                               and the UtcTime of the oldest stored event (refused while\n"
    "                               the store is off)\n"
    "  watch [FILTER]               print events as the framework takes them, one a line, until\n"
    "                               interrupted; FILTER is a topic expression such as\n"
    "                               'tns1:VideoSource//.' or 'tns1:Device//.|tns1:RuleEngine//.'\n"
    "  -                            read commands from standard input, one a line, in the\n"
    "                               words above (quoted as in a shell), and send them all\n"
    "                               through one connection without waiting for each answer;\n"
    "                               a refused one is reported with its line number; blank\n"
    "                               lines and # comments are skipped\n"
    "\n"
    "The control socket: --socket PATH; else the ControlSocket key of group [Events] in\n"
    "the daemon's configuration (--config FILE; a relative path is taken from the file's\n"
    "folder); else, run from the build tree, the demo's (config/wsd.conf); else\n"
    DEFAULT_SOCKET ".\n"
    "\n"
    "Exit status: 0 when every command was accepted, 1 when one was refused (the reason\n"
    "is printed on standard error), 2 for a usage or connection error.\n"
    "\n"
    "Example (the demo's motion alarm):\n"
    "  wsd-event raise tns1:VideoSource/MotionAlarm Source=VideoSource_1 State=true\n";

/* Returns: (transfer full) the ControlSocket of the configuration @file,
 * or NULL with @error set. */
static char *
configured_socket(const char *file, GError **error)
{
    g_autoptr(GKeyFile) config = g_key_file_new();
    if (!g_key_file_load_from_file(config, file, G_KEY_FILE_NONE, error)) {
        g_prefix_error(error, "%s: ", file);
        return NULL;
    }
    g_autofree char *value = g_key_file_get_string(config, "Events", "ControlSocket", NULL);
    if (!value || !*g_strstrip(value)) {
        g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND,
                    "%s has no control socket: set ControlSocket in group [Events] there", file);
        return NULL;
    }
    g_autofree char *absolute = g_canonicalize_filename(file, NULL);
    g_autofree char *folder = g_path_get_dirname(absolute);
    return g_canonicalize_filename(value, folder);
}

/* The demo's configuration when this program runs from its build tree,
 * else NULL.  (transfer none) */
static const char *
demo_config(void)
{
    g_autofree char *self = g_file_read_link("/proc/self/exe", NULL);
    g_autofree char *tree = g_canonicalize_filename(WSD_EVENT_BUILD_DIR, NULL);
    if (!self || !g_str_has_prefix(self, tree) || self[strlen(tree)] != '/')
        return NULL;
    return g_file_test(WSD_EVENT_DEMO_CONFIG, G_FILE_TEST_IS_REGULAR) ? WSD_EVENT_DEMO_CONFIG : NULL;
}

/* Returns: (transfer full) the socket path, or NULL with @error set. */
static char *
socket_path(const char *socket_option, const char *config_option, GError **error)
{
    if (socket_option)
        return g_strdup(socket_option);
    if (config_option)
        return configured_socket(config_option, error);
    const char *demo = demo_config();
    if (demo) {
        g_autofree char *path = configured_socket(demo, NULL);
        if (path && (g_file_test(path, G_FILE_TEST_EXISTS) || !g_file_test(DEFAULT_SOCKET, G_FILE_TEST_EXISTS)))
            return g_steal_pointer(&path);
    }
    return g_strdup(DEFAULT_SOCKET);
}

/* "declare FILE" names a file of this process's folder; the daemon's
 * folder is another, so the path goes out absolute.  A topic always has a
 * prefix, so a single word without colon is a path. */
static void
absolute_declare_path(GPtrArray *words)
{
    if (words->len != 2 || strcmp(static_cast<char *>(g_ptr_array_index(words, 0)), "declare") != 0)
        return;
    char *argument = static_cast<char *>(g_ptr_array_index(words, 1));
    if (g_path_is_absolute(argument) || strchr(argument, ':'))
        return;
    g_ptr_array_index(words, 1) = g_canonicalize_filename(argument, NULL);
    g_free(argument);
}

/* Returns: (transfer full) the command line for @words. */
static char *
command_line(GPtrArray *words)
{
    absolute_declare_path(words);
    GString *line = g_string_new(NULL);
    for (guint i = 0; i < words->len; i++) {
        g_autofree char *quoted = g_shell_quote(static_cast<char *>(g_ptr_array_index(words, i)));
        if (i)
            g_string_append_c(line, ' ');
        g_string_append(line, quoted);
    }
    return g_string_free(line, FALSE);
}

typedef struct {
    GSocketConnection *connection;
    GDataInputStream *replies;
    GOutputStream *output;
} control_link;

/* How a command's reply goes on after its first line. */
typedef enum {
    REPLY_LINE,    /* "ok [TEXT]": TEXT printed as it is */
    REPLY_WORDS,   /* "ok WORD...": one word a line (list) */
    REPLY_LINES,   /* "ok N" and N lines (subscriptions) */
    REPLY_STREAM,  /* "ok watching" and lines until the end (watch) */
} reply_kind;

static reply_kind
reply_kind_of(const char *line)
{
    int argc = 0;
    g_auto(GStrv) argv = NULL;
    /* A raise line, the most common by far, is known by its first word. */
    if (g_str_has_prefix(line, "raise ") || g_str_has_prefix(line, "'raise' "))
        return REPLY_LINE;
    if (!g_shell_parse_argv(line, &argc, &argv, NULL))
        return REPLY_LINE;
    if (argc == 1 && strcmp(argv[0], "list") == 0)
        return REPLY_WORDS;
    if (argc == 1 && strcmp(argv[0], "subscriptions") == 0)
        return REPLY_LINES;
    if (strcmp(argv[0], "watch") == 0)
        return REPLY_STREAM;
    return REPLY_LINE;
}

/* Reads the reply of one command sent before and prints what it gives.
 * Returns the exit status for it, EXIT_USAGE when the link broke.
 * @number: the command's line on standard input, 0 for the command of the
 * command line. */
static int
read_reply(control_link *link, reply_kind kind, guint64 number)
{
    g_autoptr(GError) error = NULL;
    g_autofree char *where = number ? g_strdup_printf("line %" G_GUINT64_FORMAT ": ", number) : g_strdup("");
    g_autofree char *reply = g_data_input_stream_read_line_utf8(link->replies, NULL, NULL, &error);
    if (!reply) {
        g_printerr("wsd-event: %sno reply from the daemon%s%s\n", where, error ? ": " : "",
                   error ? error->message : "");
        return EXIT_USAGE;
    }
    if (g_str_has_prefix(reply, "error")) {
        const char *message = reply + strlen("error");
        g_printerr("wsd-event: %s%s\n", where, *message ? message + 1 : "refused");
        return EXIT_REFUSED;
    }
    if (strcmp(reply, "ok") != 0 && !g_str_has_prefix(reply, "ok ")) {
        g_printerr("wsd-event: %sunexpected reply: %s\n", where, reply);
        return EXIT_USAGE;
    }
    const char *rest = reply[2] ? reply + 3 : "";
    if (kind == REPLY_LINES) {
        /* "ok N", then N lines. */
        guint64 n = g_ascii_strtoull(rest, NULL, 10);
        for (guint64 i = 0; i < n; i++) {
            g_autofree char *line = g_data_input_stream_read_line_utf8(link->replies, NULL, NULL, &error);
            if (!line) {
                g_printerr("wsd-event: %sthe daemon's reply ended early\n", where);
                return EXIT_USAGE;
            }
            printf("%s\n", line);
        }
    } else if (kind == REPLY_STREAM) {
        /* Lines until the daemon closes (it stops) or we are interrupted. */
        fflush(stdout);
        for (;;) {
            g_autofree char *line = g_data_input_stream_read_line_utf8(link->replies, NULL, NULL, NULL);
            if (!line)
                break;
            printf("%s\n", line);
            fflush(stdout);
        }
    } else if (kind == REPLY_WORDS) {
        g_auto(GStrv) topics = g_strsplit(rest, " ", -1);
        for (char **topic = topics; *topic; topic++)
            if (**topic)
                printf("%s\n", *topic);
    } else if (*rest) {
        printf("%s\n", rest);
    }
    return EXIT_OK;
}

static int
send_command(control_link *link, const char *line, reply_kind kind)
{
    g_autofree char *text = g_strconcat(line, "\n", NULL);
    g_autoptr(GError) error = NULL;
    if (!g_output_stream_write_all(link->output, text, strlen(text), NULL, NULL, &error)) {
        g_printerr("wsd-event: cannot send the command: %s\n", error->message);
        return EXIT_USAGE;
    }
    int status = read_reply(link, kind, 0);
    fflush(stdout);
    return status;
}

/* ---- commands from standard input, pipelined ------------------------------ */

/* "wsd-event -" sends its lines without waiting for each answer: a thread
 * reads standard input and writes the commands, many to a write, while
 * the main thread reads the replies in order and reports each refusal with
 * its line number.  A queue between them says what reply comes next. */

typedef struct {
    guint64 number;      /* the command's line on standard input; 0: no more commands */
    reply_kind kind;
} sent_command;

typedef struct {
    control_link *link;
    GAsyncQueue *sent;   /* sent_command *, owned by whoever pops it */
} pipeline;

/* Writes out what @batch holds.  FALSE when the link broke. */
static gboolean
flush_batch(pipeline *pipe, GString *batch)
{
    if (!batch->len)
        return TRUE;
    g_autoptr(GError) error = NULL;
    if (!g_output_stream_write_all(pipe->link->output, batch->str, batch->len, NULL, NULL, &error)) {
        g_printerr("wsd-event: cannot send the commands: %s\n", error->message);
        return FALSE;
    }
    g_string_truncate(batch, 0);
    return TRUE;
}

static void
expect(pipeline *pipe, guint64 number, reply_kind kind)
{
    sent_command *sent = g_new(sent_command, 1);
    sent->number = number;
    sent->kind = kind;
    g_async_queue_push(pipe->sent, sent);
}

/* The writing thread.  Commands are gathered while standard input has
 * more at hand, and written before it would wait. */
static gpointer
write_commands(gpointer data)
{
    pipeline *pipe = static_cast<pipeline *>(data);
    g_autoptr(GInputStream) in = g_unix_input_stream_new(0, FALSE);
    g_autoptr(GDataInputStream) lines = g_data_input_stream_new(in);
    g_autoptr(GString) batch = g_string_new(NULL);
    guint64 number = 0;
    gboolean streaming = FALSE;
    for (;;) {
        if (g_buffered_input_stream_get_available(G_BUFFERED_INPUT_STREAM(lines)) == 0 || batch->len >= 65536)
            if (!flush_batch(pipe, batch))
                break;
        g_autoptr(GError) error = NULL;
        g_autofree char *line = g_data_input_stream_read_line_utf8(lines, NULL, NULL, &error);
        if (!line) {
            if (error)
                g_printerr("wsd-event: standard input: %s\n", error->message);
            flush_batch(pipe, batch);
            break;
        }
        number++;
        g_strstrip(line);
        if (!*line || *line == '#')
            continue;
        g_autofree char *command = NULL;
        int argc = 0;
        g_auto(GStrv) argv = NULL;
        if (!strpbrk(line, "'\"\\#") && !g_str_has_prefix(line, "declare")) {
            /* Nothing quoted or escaped, no path to make absolute: the
             * line goes as it is (the daemon splits it at the blanks). */
            command = g_strdup(line);
        } else if (g_shell_parse_argv(line, &argc, &argv, NULL)) {
            g_autoptr(GPtrArray) words = g_ptr_array_new_with_free_func(g_free);
            for (int i = 0; i < argc; i++)
                g_ptr_array_add(words, g_strdup(argv[i]));
            command = command_line(words);
        } else {
            command = g_strdup(line); /* the daemon says what is wrong */
        }
        reply_kind kind = reply_kind_of(command);
        g_string_append(batch, command);
        g_string_append_c(batch, '\n');
        expect(pipe, number, kind);
        if (kind == REPLY_STREAM) {
            /* watch keeps the connection until the daemon closes it. */
            flush_batch(pipe, batch);
            streaming = TRUE;
            break;
        }
    }
    if (!streaming)
        g_socket_shutdown(g_socket_connection_get_socket(pipe->link->connection), FALSE, TRUE, NULL);
    expect(pipe, 0, REPLY_LINE);
    return NULL;
}

/* Commands from stdin, one a line; a refused command does not stop the
 * ones after it. */
static int
send_stdin(control_link *link)
{
    pipeline pipe = {link, g_async_queue_new_full(g_free)};
    GThread *writer = g_thread_new("commands", write_commands, &pipe);
    int status = EXIT_OK;
    for (;;) {
        g_autofree sent_command *sent = static_cast<sent_command *>(g_async_queue_pop(pipe.sent));
        if (sent->number == 0)
            break;
        int result = read_reply(link, sent->kind, sent->number);
        if (result == EXIT_USAGE) {
            /* The writer may wait on standard input: the process ends
             * without it. */
            fflush(stdout);
            exit(EXIT_USAGE);
        }
        if (result != EXIT_OK)
            status = result;
    }
    g_thread_join(writer);
    g_async_queue_unref(pipe.sent);
    fflush(stdout);
    return status;
}

int
main(int argc, char **argv)
{
    g_autofree char *socket_option = NULL;
    g_autofree char *config_option = NULL;
    gboolean version = FALSE;
    GOptionEntry entries[] = {
        {"socket", 's', 0, G_OPTION_ARG_FILENAME, &socket_option, "the daemon's control socket", "PATH"},
        {"config", 'c', 0, G_OPTION_ARG_FILENAME, &config_option,
         "the daemon's configuration, to find the socket in", "FILE"},
        {"version", 'V', 0, G_OPTION_ARG_NONE, &version, "print the version and exit", NULL},
        {NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL},
    };
    g_autoptr(GOptionContext) options = g_option_context_new("COMMAND [ARGUMENT...]");
    g_option_context_set_summary(options, "Declare, raise and withdraw events in a running wsd daemon.");
    g_option_context_set_description(options, description);
    g_option_context_add_main_entries(options, entries, NULL);
    /* Options end at the command: values may start with "-". */
    g_option_context_set_strict_posix(options, TRUE);
    g_autoptr(GError) error = NULL;
    if (!g_option_context_parse(options, &argc, &argv, &error)) {
        g_printerr("wsd-event: %s (see --help)\n", error->message);
        return EXIT_USAGE;
    }
    if (version) {
        g_print("wsd-event %s\n", WSD_VERSION);
        return EXIT_OK;
    }
    if (argc < 2) {
        g_printerr("wsd-event: no command (see --help)\n");
        return EXIT_USAGE;
    }
    const char *command = argv[1];
    static const char *const commands[] = {"raise", "declare", "withdraw", "list", "subscriptions",
                                           "watch", "discovery", "storage", "-", NULL};
    if (!g_strv_contains(commands, command)) {
        g_printerr("wsd-event: unknown command '%s' (see --help)\n", command);
        return EXIT_USAGE;
    }

    g_autofree char *path = socket_path(socket_option, config_option, &error);
    if (!path) {
        g_printerr("wsd-event: %s\n", error->message);
        return EXIT_USAGE;
    }
    g_autoptr(GSocketClient) client = g_socket_client_new();
    g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path);
    g_autoptr(GSocketConnection) connection =
        g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), NULL, &error);
    if (!connection) {
        /* Say where the path came from, so the fix is plain. */
        const char *from = socket_option ? "--socket"
                           : config_option ? "the ControlSocket of [Events] in --config"
                           : demo_config() && strcmp(path, DEFAULT_SOCKET) != 0
                               ? "the ControlSocket of [Events] in the demo's config/wsd.conf"
                               : "the installed daemon's default";
        g_printerr("wsd-event: cannot connect to %s (%s): %s\n"
                   "wsd-event: is wsd running?  Give its configuration with --config FILE (the key "
                   "ControlSocket of group [Events]) or the socket with --socket PATH\n",
                   path, from, error->message);
        return EXIT_USAGE;
    }
    control_link link;
    link.connection = connection;
    link.output = g_io_stream_get_output_stream(G_IO_STREAM(connection));
    g_autoptr(GDataInputStream) replies =
        g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
    link.replies = replies;

    if (strcmp(command, "-") == 0) {
        if (argc != 2) {
            g_printerr("wsd-event: '-' takes no arguments\n");
            return EXIT_USAGE;
        }
        return send_stdin(&link);
    }
    g_autoptr(GPtrArray) words = g_ptr_array_new_with_free_func(g_free);
    for (int i = 1; i < argc; i++)
        g_ptr_array_add(words, g_strdup(argv[i]));
    g_autofree char *line = command_line(words);
    return send_command(&link, line, reply_kind_of(line));
}
