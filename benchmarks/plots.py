"""The two plots: find_all throughput (generated corpus) and the peers by gazetteer size."""
from tools import PEER_ORDER


def plot(path, title, main_rows, size_rows, size_names):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, (ax1, ax2) = plt.subplots(1, 2, figsize=(13, 5))
    names = [n for n, v in main_rows if v is not None]
    vals = [v for n, v in main_rows if v is not None]
    colors = ["#1f77b4" if n.startswith("skorvel") else "#7f7f7f" if "floor" in n else "#ff7f0e"
              for n in names]
    bars = ax1.barh(range(len(names)), vals, color=colors)
    ax1.set_yticks(range(len(names)))
    ax1.set_yticklabels(names)
    ax1.invert_yaxis()
    ax1.set_xlabel("find_all throughput, MB/s (higher is better)")
    ax1.set_xlim(0, max(vals) * 1.15 if vals else 1)
    ax1.set_title(title)
    for b, v in zip(bars, vals):
        ax1.text(v, b.get_y() + b.get_height() / 2, " %.1f" % v, va="center", fontsize=8)
    for name in size_names:
        pts = [(mb, v[name]) for mb, v in size_rows if v.get(name) is not None]
        if pts:
            ax2.plot([p[0] for p in pts], [p[1] for p in pts], marker="o", label=name)
    ax2.set_xlabel("text size, MB")
    ax2.set_ylabel("MB/s")
    ax2.set_ylim(bottom=0)
    ax2.set_title("throughput against text size")
    ax2.legend(fontsize=8)
    ax2.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)



def plot_sizes(path, rows):
    if not rows:
        return
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(1, 2, figsize=(13, 5))
    for ax, k, title in ((axes[0], 0, "per-document calls"), (axes[1], 1, "one call on the whole text")):
        names = [nm for nm in PEER_ORDER if any(nm in r for _, r in rows)]
        for nm in names:
            pts = [(n, r[nm][k]) for n, r in rows if nm in r and r[nm][k] is not None]
            style = "-" if nm.startswith("skorvel") else "--"
            ax.plot([p[0] for p in pts], [p[1] for p in pts], style, marker="o", label=nm,
                    linewidth=2.5 if nm == "skorvel, exact set" else 1.2)
        ax.set_xscale("log")
        ax.set_xlabel("entities in the gazetteer")
        ax.set_ylabel("MB/s (higher is better)")
        ax.set_ylim(bottom=0)
        ax.set_title("find_all and peers, 5 MB text: " + title)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)

