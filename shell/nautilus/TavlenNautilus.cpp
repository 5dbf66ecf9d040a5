// host module: being written
