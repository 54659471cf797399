/* The commands of the control socket, one line each, with one reply line:
 * "ok" with what the command gives, or "error <message>".
 *
 *   raise TOPIC NAME=VALUE ...      raise an event
 *   declare PATH                    load a declarations file (absolute path:
 *                                   the daemon's folder is not the client's)
 *   declare TOPIC [Property=true|false] [Source=ITEM;ITEM...] [Key=...] [Data=...]
 *                                   declare one topic, items as in the file
 *                                   ("Name Type" or "Name Type element")
 *   withdraw TOPIC                  withdraw a declaration
 *   list                            "ok" and the declared topics, separated
 *                                   by blanks
 *   watch [FILTER]                  "ok watching", then one line per event the
 *                                   framework takes, until the client closes
 *                                   (control_server.cpp, watch.cpp)
 *   anything the daemon added       (event_control_set_command), such as
 *                                   subscriptions: "ok N" and N lines
 *
 * Words are split as a shell does, so a value with blanks is quoted:
 * raise tns1:Foo/Bar "Text=two words".  Blank lines and lines starting
 * with "#" are no commands and get no reply.
 *
 * Called on the control socket's connection threads (control_server.cpp)
 * and by tests; every command goes through the framework's own API.
 */
#include <string.h>

#include "framework_internal.h"

static char *
reply_error(const char *message)
{
    /* One line, whatever the message holds. */
    g_autofree char *text = g_strdup(message);
    g_strdelimit(text, "\r\n", ' ');
    return g_strdup_printf("error %s", text);
}

static char *
reply_from(gboolean ok, GError *error)
{
    if (ok)
        return g_strdup("ok");
    return reply_error(error ? error->message : "failed");
}

static char *
command_raise(int argc, char **argv)
{
    if (argc < 2)
        return reply_error("usage: raise TOPIC NAME=VALUE ...");
    int n = argc - 2;
    g_autofree char **names = g_new0(char *, n + 1);
    g_autofree char **values = g_new0(char *, n + 1);
    for (int i = 0; i < n; i++) {
        char *word = argv[i + 2];
        char *equals = strchr(word, '=');
        if (!equals || equals == word) {
            g_autofree char *message = g_strdup_printf("'%s' is not NAME=VALUE", word);
            return reply_error(message);
        }
        *equals = '\0';
        names[i] = word;
        values[i] = equals + 1;
    }
    g_autoptr(GError) error = NULL;
    gboolean ok = event_framework_raise(argv[1], names, values, n, &error);
    return reply_from(ok, error);
}

static char *
command_declare(int argc, char **argv)
{
    if (argc < 2)
        return reply_error("usage: declare PATH, or declare TOPIC [Property=...] [Source=...] [Key=...] [Data=...]");
    g_autoptr(GError) error = NULL;
    /* A topic always has a prefix; a path is absolute or has no colon. */
    if (argc == 2 && (argv[1][0] == '/' || !strchr(argv[1], ':'))) {
        gboolean ok = event_framework_load_declarations(argv[1], &error);
        return reply_from(ok, error);
    }

    event *declaration = event_new(argv[1]);
    for (int i = 2; i < argc; i++) {
        char *equals = strchr(argv[i], '=');
        if (!equals) {
            event_free(declaration);
            g_autofree char *message = g_strdup_printf("'%s' is not KEY=VALUE", argv[i]);
            return reply_error(message);
        }
        *equals = '\0';
        const char *key = argv[i];
        const char *value = equals + 1;
        if (strcmp(key, "Property") == 0) {
            if (strcmp(value, "true") != 0 && strcmp(value, "false") != 0) {
                event_free(declaration);
                return reply_error("Property is true or false");
            }
            event_set_is_property(declaration, strcmp(value, "true") == 0);
            continue;
        }
        g_auto(GStrv) items = g_strsplit(value, ";", -1);
        for (char **item = items; *item; item++) {
            if (!*g_strstrip(*item))
                continue;
            if (!event_declaration_add_item(declaration, key, *item, &error)) {
                event_free(declaration);
                return reply_from(FALSE, error);
            }
        }
    }
    gboolean ok = event_framework_declare(declaration, &error); /* takes it */
    return reply_from(ok, error);
}

static char *
command_withdraw(int argc, char **argv)
{
    if (argc != 2)
        return reply_error("usage: withdraw TOPIC");
    g_autoptr(GError) error = NULL;
    gboolean ok = event_framework_withdraw(argv[1], &error);
    return reply_from(ok, error);
}

static char *
command_list(int argc, char **argv)
{
    if (argc != 1)
        return reply_error("usage: list");
    g_autoptr(GPtrArray) declarations = event_framework_list_declarations();
    GString *reply = g_string_new("ok");
    for (guint i = 0; i < declarations->len; i++)
        g_string_append_printf(reply, " %s",
                               event_get_topic_text(static_cast<const event *>(g_ptr_array_index(declarations, i))));
    return g_string_free(reply, FALSE);
}

char *
event_control_execute(const char *line)
{
    g_return_val_if_fail(line != NULL, NULL);
    g_autofree char *trimmed = g_strstrip(g_strdup(line));
    if (!*trimmed || *trimmed == '#')
        return NULL;

    int argc = 0;
    g_auto(GStrv) argv = NULL;
    g_autoptr(GError) error = NULL;
    if (!strpbrk(trimmed, "'\"\\#")) {
        /* Nothing quoted or escaped: the words are what the blanks
         * separate, as the shell would split them, at a fraction of its
         * cost (a stream of raise lines). */
        argv = g_strsplit_set(trimmed, " \t", -1);
        int kept = 0;
        for (int i = 0; argv[i]; i++) {
            if (*argv[i])
                argv[kept++] = argv[i];
            else
                g_free(argv[i]);
        }
        argv[kept] = NULL;
        argc = kept;
    } else if (!g_shell_parse_argv(trimmed, &argc, &argv, &error)) {
        return reply_error(error->message);
    }

    const char *command = argv[0];
    if (strcmp(command, "raise") == 0)
        return command_raise(argc, argv);
    if (strcmp(command, "declare") == 0)
        return command_declare(argc, argv);
    if (strcmp(command, "withdraw") == 0)
        return command_withdraw(argc, argv);
    if (strcmp(command, "list") == 0)
        return command_list(argc, argv);
    char *added = event_control_run_added(argc, argv);
    if (added)
        return added;
    g_autofree char *message =
        g_strdup_printf("unknown command '%s' (raise, declare, withdraw, list, watch, subscriptions)", command);
    return reply_error(message);
}
