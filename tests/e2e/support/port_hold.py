#!/usr/bin/python3
"""Holds a loopback port for an end-to-end test that must name a port before its server binds it
(the program's agent server takes its port from agent.json; Apache and the web inspector's server
from their settings).

Binds a TCP socket to 127.0.0.1:0 with SO_REUSEADDR, never listens on it, prints the port it got
on one line and holds it until its standard input closes (the test let go of it, or ended). While
the port is held the system gives it to nothing else (neither a bind to port 0 nor an outgoing
connection takes it), a connection to it is refused, and a server that binds it with
SO_REUSEADDR (the agent server, Apache, GLib's listeners) listens on it.
"""

import socket
import sys

held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
held.bind(("127.0.0.1", 0))
print(held.getsockname()[1], flush=True)
sys.stdin.read()
