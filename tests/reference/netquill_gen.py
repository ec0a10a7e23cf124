"""Generated SPICE texts for the benchmark, the fuzz harness and the tests."""

from __future__ import annotations

import random

COMPONENTS = ["straight", "mmi1x2", "bend_circular", "wg_straight", "pad", "unknown_part", "ring_single"]
UNITS = ["", "u", "n", "p", "m", "k", "meg", "MEG", "f", "g", "t", "mil", "U", "x"]


def spice_text(lines: int, subckts: int, seed: int = 0, *, nest: bool = True) -> str:
    """About `lines` instance lines spread over `subckts` subcircuits.

    Roughly 30% of the instances carry key=value settings with scale
    suffixes, 10% a location comment, 5% continue on a "+" line; some values
    are quoted and some subcircuits are nested in the previous one.
    """
    rnd = random.Random(seed)
    out = ["* generated", ".global gnd"]
    per = max(1, lines // max(1, subckts))
    names: list[str] = []
    for s in range(subckts):
        name = f"cell{s}"
        pins = [f"p{k}" for k in range(rnd.randint(1, 4))]
        params = " ".join(f"w{k}={rnd.randint(1, 900)}{rnd.choice(UNITS)}" for k in range(rnd.randint(0, 3)))
        out.append(f".subckt {name} {' '.join(pins)} {params}".rstrip())
        nets = pins + [f"n{k}" for k in range(per)]
        nested = nest and names and rnd.random() < 0.3
        for i in range(per):
            if nested and i == 0:
                inner = names[-1]
                words = [f"X{i}_{inner}", nets[i % len(nets)], nets[(i + 1) % len(nets)], inner]
            elif rnd.random() < 0.05:
                words = [f"R{i}", f"n{i}", f"n{i + 1}", f"r={rnd.randint(1, 99)}k"]
            else:
                comp = rnd.choice(COMPONENTS)
                words = [f"X{i}", f"n{i}", f"n{i + 1}", comp]
            if rnd.random() < 0.3:
                for k in range(rnd.randint(1, 3)):
                    roll = rnd.random()
                    if roll < 0.1:
                        words.append(f'label{k}="a b"')
                    elif roll < 0.15:
                        words.append(f"ref{k}='w0'")
                    elif roll < 0.2:
                        words.append(f"lst{k}='{{1,2}}'")
                    else:
                        words.append(f"length{k}={rnd.uniform(0.1, 99):.3f}{rnd.choice(UNITS)}")
            line = " ".join(words)
            if rnd.random() < 0.1:
                line += f" $ location=({rnd.randint(-99, 99)},{rnd.randint(-99, 99)},{rnd.choice((0, 90, 180))})"
            if rnd.random() < 0.05 and len(words) > 2:
                cut = line.index(" ", len(words[0]) + 1)
                line = line[:cut] + "\n+ " + line[cut + 1 :]
            out.append(line)
        out.append(f".ends {name}")
        names.append(name)
    return "\n".join(out) + "\n"
