"""The stages of the ensemble tool (tools/ensemble.py), one module each:

  members   the members from the base "Initdat" and TABLE.csv, their
            directories, and the judgement of a member by the files it left
  runners   running members, for every tool that runs them (the ensemble,
            digits, study and grid-study tools): the runner options declared
            once, one member's run (executed by a Dask worker), the local or
            remote Dask cluster, the Slurm job-array script
  summary   summary.csv and summary.png from the members' result files
  digits    the perturbed members of tools/digits.py, the estimators of
            meaningful digits, their files and the run report's section

The figures of a member are those of boreholesim_io.figures, the same that
tools/report.py shows for a run. The command lines stay in tools/ensemble.py and tools/digits.py,
which add tools/ to sys.path and import this package as `boreholesim_ensemble`.
"""
