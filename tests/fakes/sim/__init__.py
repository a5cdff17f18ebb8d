"""The simulator's parts (tests/fakes/simulator.py puts them together): the car, the chat, the
injected faults, the three services' routes, the control API, the scripted day and the
terminal."""
