/* The baseline of the broker bench (broker_bench.py): a bare MQTT publisher
 * of the same library the device uses (Paho C, MQTTAsync), publishing COUNT
 * messages of the device's payload shape as fast as the library takes
 * them, each stamped with the time it was handed over.  With TOPICS, message
 * i goes to TOPIC/&b(i mod TOPICS) with Source b(i mod TOPICS), as the
 * device publishes events whose Source item is that value; without, every
 * message goes to TOPIC.
 *
 * Usage: bench_mqtt_bare_publisher URI USER PASSWORD TOPIC COUNT QOS [TOPICS]
 */
#include <MQTTAsync.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

static GMutex lock;
static GCond changed;
static int connected;   /* 1 connected, -1 failed */
static int delivered;

static void
on_connect(void *context, MQTTAsync_successData *response)
{
    g_mutex_lock(&lock);
    connected = 1;
    g_cond_broadcast(&changed);
    g_mutex_unlock(&lock);
}

static void
on_connect_failure(void *context, MQTTAsync_failureData *response)
{
    g_mutex_lock(&lock);
    connected = -1;
    g_cond_broadcast(&changed);
    g_mutex_unlock(&lock);
}

static void
on_delivered(void *context, MQTTAsync_token token)
{
    g_mutex_lock(&lock);
    delivered++;
    g_cond_broadcast(&changed);
    g_mutex_unlock(&lock);
}

static int
on_message(void *context, char *topic, int length, MQTTAsync_message *message)
{
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
}

static char *
payload_now(int index)
{
    struct timeval now;
    gettimeofday(&now, NULL);
    struct tm broken_down;
    time_t seconds = now.tv_sec;
    gmtime_r(&seconds, &broken_down);
    char date_time[32];
    strftime(date_time, sizeof date_time, "%Y-%m-%dT%H:%M:%S", &broken_down);
    return g_strdup_printf("{\"UtcTime\":\"%s.%06ldZ\",\"Source\":{\"Source\":\"b%d\"},\"Data\":{\"Reason\":\"bench\"}}",
                           date_time, (long)now.tv_usec, index);
}

int
main(int argc, char **argv)
{
    if (argc != 7 && argc != 8) {
        fprintf(stderr, "usage: %s URI USER PASSWORD TOPIC COUNT QOS [TOPICS]\n", argv[0]);
        return 2;
    }
    const char *uri = argv[1], *topic = argv[4];
    int count = atoi(argv[5]), qos = atoi(argv[6]);
    int topics = argc == 8 ? atoi(argv[7]) : 0;
    MQTTAsync client;
    MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
    create.MQTTVersion = MQTTVERSION_3_1_1;
    g_autofree char *id = g_strdup_printf("bare-%d", (int)getpid());
    if (MQTTAsync_createWithOptions(&client, uri, id, MQTTCLIENT_PERSISTENCE_NONE, NULL, &create) != MQTTASYNC_SUCCESS)
        return 1;
    MQTTAsync_setCallbacks(client, NULL, NULL, on_message, on_delivered);
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.username = argv[2];
    options.password = argv[3];
    options.onSuccess = on_connect;
    options.onFailure = on_connect_failure;
    if (MQTTAsync_connect(client, &options) != MQTTASYNC_SUCCESS)
        return 1;
    g_mutex_lock(&lock);
    while (connected == 0)
        g_cond_wait(&changed, &lock);
    g_mutex_unlock(&lock);
    if (connected < 0)
        return 1;

    for (int i = 0; i < count; i++) {
        int index = topics > 0 ? i % topics : i;
        g_autofree char *payload = payload_now(index);
        g_autofree char *to = topics > 0 ? g_strdup_printf("%s/&b%d", topic, index) : g_strdup(topic);
        MQTTAsync_message message = MQTTAsync_message_initializer;
        message.payload = payload;
        message.payloadlen = (int)strlen(payload);
        message.qos = qos;
        MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
        while (MQTTAsync_sendMessage(client, to, &message, &response) != MQTTASYNC_SUCCESS)
            g_usleep(100);
    }
    if (qos > 0) {
        gint64 deadline = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
        g_mutex_lock(&lock);
        while (delivered < count && g_cond_wait_until(&changed, &lock, deadline))
            ;
        g_mutex_unlock(&lock);
    }
    MQTTAsync_disconnectOptions disconnect = MQTTAsync_disconnectOptions_initializer;
    disconnect.timeout = 2000;
    MQTTAsync_disconnect(client, &disconnect);
    g_usleep(200 * 1000);
    MQTTAsync_destroy(&client);
    return 0;
}
