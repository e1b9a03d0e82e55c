# The file routes' downloads, uploads and listings, beside a static file server.
if(TARGET brimlet_restful AND TARGET brimlet_testing)
  brimlet_bench(files brimlet_restful brimlet_bwlimit brimlet_confile brimlet_testing brimlet_testing_base)
endif()
