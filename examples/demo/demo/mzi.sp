* Mach-Zehnder interferometer of the demo project as a circuit:
* two 1x2 splitters joined by arms whose lengths differ by delta_length.
.subckt mzi o1 o2 delta_length=10
Xsplit o1 top_in bot_in mmi1x2 $ location=(0,0,0)
Xtop top_in top_out straight length=81.832 $ location=(15.5,0.625,0)
Xbot bot_in bot_out straight length=71.832 $ location=(15.5,-0.625,0)
Xcombine o2 bot_out top_out mmi1x2 $ location=(86,0,180)
.ends
