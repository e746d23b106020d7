"""What the Python tests and benchmarks use to run the built module as a BBS does, each piece
once (a script puts tests/support on sys.path and imports `callers.<module>`):

  child_guard  children that never outlive the script, however it ends;
  site         the build folder a test is given, scratch folders, the module folder and the
               host folder (tools/krag_host make);
  terminal     a program at a pseudo-terminal (the sysop's console, a user's terminal, the
               telnet client), and the processor time a process used;
  console      the module at its console with a caller on a socket, both screens read by
               pyte (skips the test without python3-pyte);
  line         a caller on a socket handed to the module, and the text its terminal shows;
  scripted     whole visits scripted from the caller's screens, with a ledger of what they
               announced;
  records      PLAYER.DAT and plyrace.dat records, the player record's layout read from the
               module's declaration of it;
  checks       the files and processes after runs: headstones, strays, drop files.
"""
