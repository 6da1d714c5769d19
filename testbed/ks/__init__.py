"""The KS server double's modules; ks_server.py beside this folder runs it."""
