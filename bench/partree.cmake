# The path tree's filing and the rebuilder's content path.
if(TARGET brimlet_xfer_partree)
  brimlet_bench(partree brimlet_xfer_partree)
endif()
