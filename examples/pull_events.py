#!/usr/bin/python3
"""Pulls the demo device's events with python3-zeep and the official WSDLs.

    examples/pull_events.py [EVENT_SERVICE_URL] [--filter TOPIC_EXPRESSION]

Opens a pull point on the event service (default
http://127.0.0.1:8080/onvif/services), then pulls for a minute and prints each
message: its topic, PropertyOperation and items.  The pull point's address
names it by itself, so the client needs no reference parameters.
"""
import argparse
import os

import zeep
from lxml import etree
from zeep.transports import Transport

HERE = os.path.dirname(os.path.abspath(__file__))
WSDL = os.path.join(HERE, "..", "..", "shared", "wsdl", "events.wsdl")
TEV = "{http://www.onvif.org/ver10/events/wsdl}"


def items(group):
    """The SimpleItems of a Source, Key or Data group, as Name=Value."""
    if group is None:
        return ""
    return " ".join("%s=%s" % (i.Name, i.Value) for i in group.SimpleItem or [])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("url", nargs="?", default="http://127.0.0.1:8080/onvif/services")
    parser.add_argument("--wsdl", default=WSDL, help="the official events.wsdl")
    parser.add_argument("--filter", help="a ConcreteSet topic expression, e.g. tns1:RuleEngine//.")
    parser.add_argument("--pulls", type=int, default=12, help="PullMessages calls of 5 s each")
    args = parser.parse_args()

    client = zeep.Client(args.wsdl, transport=Transport(timeout=30, operation_timeout=30),
                         settings=zeep.Settings(strict=False))
    events = client.create_service(TEV + "EventBinding", args.url)
    request = {"InitialTerminationTime": "PT60S"}
    if args.filter:
        topic = etree.Element("{http://docs.oasis-open.org/wsn/b-2}TopicExpression",
                              Dialect="http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet",
                              nsmap={"tns1": "http://www.onvif.org/ver10/topics"})
        topic.text = args.filter
        request["Filter"] = {"_value_1": [topic]}
    created = events.CreatePullPointSubscription(**request)
    address = created.SubscriptionReference.Address._value_1
    print("pull point", address)

    pull_point = client.create_service(TEV + "PullPointSubscriptionBinding", address)
    for _ in range(args.pulls):
        reply = pull_point.PullMessages(Timeout="PT5S", MessageLimit=32)
        for holder in reply.NotificationMessage:
            message = holder.Message._value_1   # zeep parses it as a tt:Message
            print("%s %s %s | %s | %s" % (message.UtcTime.isoformat(), holder.Topic._value_1,
                                         message.PropertyOperation or "-",
                                         items(message.Source), items(message.Data)))
    client.create_service(TEV + "SubscriptionManagerBinding", address).Unsubscribe()


if __name__ == "__main__":
    main()
