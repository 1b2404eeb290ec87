"""The stages of the ensemble tool (tools/ensemble.py), one module each:

  members   the members from the base "Initdat" and TABLE.csv, their
            directories, and the judgement of a member by the files it left
  runners   running members: one member's run (executed by a Dask worker),
            the local or remote Dask cluster, the Slurm job-array script
  summary   summary.csv and summary.png from the members' result files

The figures of a member are those of boreholesim_io.figures, the same that
tools/report.py shows for a run. The command line stays in tools/ensemble.py,
which adds tools/ to sys.path and imports this package as `boreholesim_ensemble`.
"""
