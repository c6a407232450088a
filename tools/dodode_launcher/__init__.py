"""dodode-telnetd: the casino over telnet, or in a browser, one door per
caller. Each module is one room; tools/dodode-telnetd starts main.main."""
